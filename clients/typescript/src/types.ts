// The records the service sends, with the field names of its API document.

/** A language the service may run, if it found the interpreter (see `Health.languages`). */
export type Language = "python" | "python3" | "bash" | "sh" | "javascript" | "node";

/** A workspace file that a run created or changed. */
export interface Artefact {
  /** Workspace-relative path, elements joined by `/`. */
  readonly path: string;
  /** Size in bytes when the run ended. */
  readonly size: number;
  /** SHA-256 digest of the content when the run ended, 64 lower-case hex digits. */
  readonly sha256: string;
}

/** One regular file of the workspace listing. */
export interface FileInfo extends Artefact {
  /** Last modification in UTC, RFC 3339 with up to nine fraction digits, ending in `Z`. */
  readonly modTime: string;
}

/** The final event of a completed run (also after a non-zero exit, a signal or a time-out). */
export interface ExecResult {
  /** The exit status, 0 to 255; -1 when the program was ended by a signal (time-out included). */
  readonly exitCode: number;
  /** Run time of the interpreter in whole milliseconds. */
  readonly durationMs: number;
  /** The run's time limit had passed when the program ended: it was killed. */
  readonly timedOut: boolean;
  /** Output beyond the service's output budget was dropped. */
  readonly truncated: boolean;
  /** Files the run created or changed, sorted by path (deleted files are not reported). */
  readonly artefacts: readonly Artefact[];
}

/**
 * A chunk of the program's standard output or standard error, as it arrived (not
 * line-aligned). Bytes that are not valid UTF-8, and a character split between two chunks,
 * arrive as U+FFFD replacement characters.
 */
export interface OutputEvent {
  readonly type: "stdout" | "stderr";
  readonly text: string;
}

/** The run completed. */
export interface ResultEvent extends ExecResult {
  readonly type: "result";
}

/**
 * The run failed as a run: the interpreter could not be started, the workspace could not be
 * read, or output stayed open after the program had exited.
 */
export interface ErrorEvent {
  readonly type: "error";
  readonly message: string;
}

/**
 * One event of a run, in the order the service sent it: `stdout` and `stderr` chunks, then
 * exactly one `result` or `error`.
 */
export type ExecEvent = OutputEvent | ResultEvent | ErrorEvent;

/** A completed run with its whole output, collected by `Client.run`. */
export interface RunResult extends ExecResult {
  /** All standard output chunks joined. */
  readonly stdout: string;
  /** All standard error chunks joined. */
  readonly stderr: string;
  /** Both streams interleaved in the order their chunks arrived, as a terminal would show them. */
  readonly output: string;
}

/** The health probe's reply. */
export interface Health {
  readonly status: "ok";
  /** Languages whose interpreters were found at start-up, sorted. */
  readonly languages: readonly string[];
}

/** The service's build information. */
export interface BuildInfo {
  readonly component: string;
  /** The release version, `dev` when the build gave none. */
  readonly version: string;
  readonly commit?: string;
  readonly buildDate?: string;
  /** The compiler that built the service (the field keeps its historical name). */
  readonly goVersion: string;
  /** `os/arch`, for instance `linux/amd64`. */
  readonly platform: string;
  readonly tags?: readonly string[];
}
