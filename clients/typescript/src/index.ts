// Client of the kivosh-exec service: run a program, stream its output, fetch its artefacts.
export { Client, DEFAULT_MAX_RETRIES, DEFAULT_TIMEOUT, DEFAULT_URL, KEY_HEADER, USER_AGENT, VERSION } from "./client.js";
export type {
  ClientOptions, ExecOptions, Fetch, FetchInit, FetchResponse, Logger, RequestOptions, RunOptions, WaitOptions,
} from "./client.js";
export {
  AbortError, APIError, IntegrityError, KivoshExecError, ProtocolError, RunError, TimeoutError, TransportError,
} from "./errors.js";
export type {
  Artefact, BuildInfo, ErrorEvent, ExecEvent, ExecResult, FileInfo, Health, Language, OutputEvent, ResultEvent,
  RunResult,
} from "./types.js";
