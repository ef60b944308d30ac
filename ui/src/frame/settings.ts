// The page's copy of the settings: defaults, the rules that turn whatever
// get_settings answered into usable values, and the theme labels.

import type { Settings, Theme } from "../client/types";
import { firstChars } from "../shared/text";

/** Must stay the same address as the back end's default. */
export const defaultTimestampUrl = "http://timestamp.digicert.com";

export const THEME_KEY = "vellora.theme";

export function defaultSettings(): Settings {
  return {
    theme: "system",
    auto_reload: true,
    night: false,
    sign_timestamp: false,
    sign_timestamp_url: defaultTimestampUrl,
    sign_ltv: false,
    sign_reason: "",
    sign_location: "",
  };
}

/** The longest signing reason or location kept, in characters, as the back end keeps them. */
export const SETTING_TEXT_LIMIT = 200;

/** A signing reason or location as the settings hold it: text of at most 200 characters, never a lone surrogate. */
export function settingText(value: unknown): string {
  return typeof value === "string" ? firstChars(value, SETTING_TEXT_LIMIT) : "";
}

export function normaliseSettings(raw: unknown): Settings {
  const s = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
  const url = s.sign_timestamp_url;
  return {
    theme: s.theme === "light" || s.theme === "dark" ? s.theme : "system",
    auto_reload: s.auto_reload !== false,
    night: s.night === true,
    sign_timestamp: s.sign_timestamp === true,
    sign_timestamp_url: typeof url === "string" && /^http:\/\/\S+$/i.test(url) ? url : defaultTimestampUrl,
    sign_ltv: s.sign_ltv === true,
    sign_reason: settingText(s.sign_reason),
    sign_location: settingText(s.sign_location),
  };
}

export const themeLabels: Record<Theme, string> = {
  system: "Same as system",
  light: "Light",
  dark: "Dark",
};

export function nextTheme(theme: Theme): Theme {
  return theme === "system" ? "light" : theme === "light" ? "dark" : "system";
}

export function themeButtonText(theme: Theme): { title: string; label: string } {
  const now = themeLabels[theme];
  const next = themeLabels[nextTheme(theme)];
  return { title: `Theme: ${now} (click for ${next})`, label: `Theme: ${now}. Change to ${next}` };
}

/** The theme saved in local storage, read the same way as the boot script does. */
export function storedTheme(): Theme {
  try {
    const v = localStorage.getItem(THEME_KEY);
    return v === "light" || v === "dark" ? v : "system";
  } catch {
    return "system";
  }
}
