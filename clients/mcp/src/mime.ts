// MIME types guessed from a file's name, for the files a program in the sandbox typically writes.
import { extname } from "node:path";

const byExtension: Readonly<Record<string, string>> = {
  ".txt": "text/plain", ".log": "text/plain", ".md": "text/markdown", ".csv": "text/csv",
  ".tsv": "text/tab-separated-values", ".html": "text/html", ".htm": "text/html", ".css": "text/css",
  ".xml": "application/xml", ".json": "application/json", ".jsonl": "application/jsonl",
  ".yaml": "application/yaml", ".yml": "application/yaml", ".toml": "application/toml",
  ".py": "text/x-python", ".sh": "application/x-sh", ".js": "text/javascript", ".mjs": "text/javascript",
  ".ts": "text/x-typescript", ".svg": "image/svg+xml",
  ".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".gif": "image/gif", ".webp": "image/webp",
  ".bmp": "image/bmp", ".ico": "image/vnd.microsoft.icon", ".pdf": "application/pdf",
  ".zip": "application/zip", ".gz": "application/gzip", ".tar": "application/x-tar",
  ".parquet": "application/vnd.apache.parquet", ".npy": "application/octet-stream",
  ".wav": "audio/wav", ".mp3": "audio/mpeg", ".mp4": "video/mp4",
};

/**
 * The MIME type of `path` by its extension; for another name, `text/plain` or
 * `application/octet-stream` as its content (if given) is valid UTF-8 text or not.
 */
export function guessMimeType(path: string, content?: Uint8Array): string | undefined {
  const known = byExtension[extname(path).toLowerCase()];
  if (known !== undefined || content === undefined) return known;
  if (content.includes(0)) return "application/octet-stream";
  try {
    new TextDecoder("utf-8", { fatal: true }).decode(content);
    return "text/plain";
  } catch {
    return "application/octet-stream";
  }
}
