// Client of the kivosh-exec service: run a program, stream its output, fetch its artefacts.
export { Client, KEY_HEADER } from "./client.js";
export type { ClientOptions, ExecOptions, Fetch, FetchInit, FetchResponse, RequestOptions, RunOptions } from "./client.js";
export { APIError, IntegrityError, KivoshExecError, ProtocolError, RunError, TransportError } from "./errors.js";
export type {
  Artefact, BuildInfo, ErrorEvent, ExecEvent, ExecResult, FileInfo, Health, Language, OutputEvent, ResultEvent,
  RunResult,
} from "./types.js";
