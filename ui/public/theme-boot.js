// Runs before the style sheet applies, so the window is painted in the saved
// colours from the first frame. Only the exact words "light" and "dark" count;
// anything else (including "system") leaves the choice to the system.
(function () {
  try {
    var theme = window.localStorage.getItem('vellora.theme');
    if (theme === 'light' || theme === 'dark') {
      document.documentElement.setAttribute('data-theme', theme);
    }
  } catch (e) {
    // Storage can be unavailable; the system's colour scheme applies then.
  }
})();
