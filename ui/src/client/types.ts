// The records exchanged with the native side, as the page reads them. Member
// names follow the JSON the commands produce (snake case inside records).

export type Rect = [number, number, number, number];

export interface DocPermissions {
  print: boolean;
  copy: boolean;
  organize: boolean;
  full: boolean;
}

export interface DocInfo {
  doc_id: number;
  page_count: number;
  page_sizes: [number, number][];
  title: string | null;
  file_name: string;
  file_size: number;
  permissions: DocPermissions;
  signatures: number;
}

export interface StartupDocument {
  path: string;
  info: DocInfo;
  /** The file's stamp taken just before it was opened: a change after it reloads. */
  stamp?: FileStamp | null;
}

export interface DocProperties {
  title: string | null;
  author: string | null;
  subject: string | null;
  keywords: string | null;
  creator: string | null;
  producer: string | null;
  created: string | null;
  modified: string | null;
  version: string | null;
  protected: boolean;
  page_count: number;
}

export interface FileStamp {
  modified_ms: number;
  size: number;
}

export type Theme = "system" | "light" | "dark";

export interface Settings {
  theme: Theme;
  auto_reload: boolean;
  night: boolean;
  sign_timestamp: boolean;
  sign_timestamp_url: string;
  sign_ltv: boolean;
  sign_reason: string;
  sign_location: string;
}

export interface ChosenPath {
  id: number;
  path: string;
  [key: string]: unknown;
}

export type Dest = { kind: "chosen"; id: number; name?: string } | { kind: "original"; path: string };

export interface SavedFile {
  path: string;
}

export interface ExportSource {
  path: string;
  password: string | null;
}

export interface ExportPage {
  source: number;
  page: number;
  turn: number;
}

export type Security =
  { mode: "keep" } | { mode: "remove" } | { mode: "remove_open_password" } | { mode: "set"; password: string };

export interface Clean {
  scripts: boolean;
  metadata: boolean;
  attachments: boolean;
}

export interface ExportSpec {
  sources: ExportSource[];
  pages: ExportPage[];
  security: Security;
  clean?: Clean;
}

export interface Tile {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface RenderRequest {
  doc: number;
  page: number;
  rotation: number;
  page_width: number;
  page_height: number;
  tile: Tile | null;
  night: boolean;
  print: boolean;
}

export type RenderPriority = "visible" | "near" | "background";

export interface PageText {
  codes: number[];
  boxes: number[];
}

export type LinkTarget = { kind: "page"; page: number; pdf_y: number | null } | { kind: "uri"; uri: string };

export interface PageLink {
  rect: Rect;
  target: LinkTarget;
}

export interface OutlineNode {
  title: string;
  target: LinkTarget | null;
  children: OutlineNode[];
}

export interface SearchQuery {
  text: string;
  match_case: boolean;
  whole_word: boolean;
  from: number;
  to: number;
}

export interface SearchHit {
  page: number;
  rects: Rect[];
}

export interface SearchResult {
  hits: SearchHit[];
  searched_to: number;
  /** Pages of the window that could not be searched; absent when none. */
  unsearched?: number[];
}

export interface TaskProgress {
  stage: number;
  done: number;
  total: number;
  [key: string]: unknown;
}

export interface SignOptions {
  reason?: string | null;
  location?: string | null;
  timestamp_url?: string | null;
  ltv: boolean;
  utc_offset_minutes: number;
}

export interface SignRequest {
  path: string;
  doc: number;
  page: number;
  rect: Rect;
  cert: string;
  options: SignOptions;
  dest: Dest;
}

export interface SignResult {
  path: string;
  notes: string[];
}

export interface CertificateEntry {
  id: string;
  name: string;
  issuer: string;
  email: string;
  organization: string;
  not_before: number | string;
  not_after: number | string;
  usable: boolean;
  expired: boolean;
  personal: boolean;
  self_signed: boolean;
  key: string;
  [key: string]: unknown;
}

export interface PageImageRequest {
  doc: number;
  page: number;
  width: number;
  height: number;
  format: "png" | "jpeg";
  dpi: number;
  dest: Dest;
}

/** Records of the tools whose exact members their own screens read. */
export type SignatureReport = Record<string, unknown>;
export type HiddenInfo = Record<string, unknown>;
export type CompressResult = Record<string, unknown>;
export type OcrResult = Record<string, unknown>;
export type OcrLanguageList = unknown;

/** What the page hears of files dragged over the window. */
export interface DropNotice {
  type: "over" | "drop" | "leave";
  paths: string[];
}
