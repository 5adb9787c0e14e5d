// Every error the client throws is a KivoshExecError, a caller's own abort included (as
// AbortError, the signal's reason as its cause).

/** Base class of the errors this client throws. */
export class KivoshExecError extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = new.target.name;
  }
}

/** The service could not be reached, or the connection broke off; see `cause`. */
export class TransportError extends KivoshExecError {}

/**
 * The client gave up waiting: for a reply within the client's `timeout`, for a run's turn
 * within its `waitTimeout`, or the caller's signal was `AbortSignal.timeout()`'s. A run given
 * up while it waited for its turn is not withdrawn: the service starts it when its turn comes
 * and kills it at once, so it may have had an effect.
 */
export class TimeoutError extends TransportError {}

/**
 * The caller aborted the call through its `signal`; `cause` is the signal's reason. For a run
 * the connection was closed, and the service kills the program.
 */
export class AbortError extends KivoshExecError {}

/**
 * The service refused the request: `status` is the HTTP status, `message` the service's own
 * `error` text (or the body when it is not JSON), `body` the reply's body as text and
 * `details` its decoded JSON (for instance the available `languages` of an unsupported-language
 * reply).
 */
export class APIError extends KivoshExecError {
  readonly status: number;
  readonly body: string;
  readonly details: Readonly<Record<string, unknown>>;

  constructor(status: number, message: string, body = "", details: Record<string, unknown> = {}) {
    super(message);
    this.status = status;
    this.body = body;
    this.details = details;
  }
}

/** The run ended with an `error` event; `output` holds what it printed before (interleaved). */
export class RunError extends KivoshExecError {
  readonly output: string;

  constructor(message: string, output = "") {
    super(message);
    this.output = output;
  }
}

/**
 * The reply was not what the service sends: an event stream that ends without its final event,
 * or a payload that does not decode.
 */
export class ProtocolError extends KivoshExecError {}

/**
 * A downloaded file's size or SHA-256 digest differs from what the listing or the run's artefact
 * said; nothing was left at the destination. `sha256` is null when the download was stopped
 * for growing past the expected size.
 */
export class IntegrityError extends KivoshExecError {
  readonly path: string;
  readonly expectedSize: number;
  readonly size: number;
  readonly expectedSha256: string;
  readonly sha256: string | null;

  constructor(path: string, expectedSize: number, size: number, expectedSha256: string, sha256: string | null) {
    const what = size !== expectedSize
      ? `${size} bytes${sha256 === null ? " or more" : ""}, expected ${expectedSize}`
      : `sha256 ${sha256}, expected ${expectedSha256}`;
    super(`${path}: ${what}`);
    this.path = path;
    this.expectedSize = expectedSize;
    this.size = size;
    this.expectedSha256 = expectedSha256;
    this.sha256 = sha256;
  }
}
