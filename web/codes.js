// The numbers the page and the core agree on, as base/web_codes.h,
// cmd/web/job_codes.h and cmd/web/web_api.h define them (tests/web/codes.test.mjs reads both sides:
// kPortFailed here is PORT_FAILED).

// Results of the port calls: >= 0 success, else one of these.
export const PORT_FAILED = -1;     // the reason is port_error()'s text
export const PORT_GONE = -2;       // "device disconnected"
export const PORT_CANCELLED = -3;  // "cancelled"
export const PORT_NONE = -4;       // "no port chosen"
export const PORT_REFUSED = -5;    // "port in use" (busy, or not allowed)

// read_line's answers besides a line.
export const LINE_END = -1;
export const LINE_INTERRUPT = -2;

// Exit statuses.
export const EXIT_OK = 0;
export const EXIT_USAGE = 2;

// A run's outcome (the outcome event, beside the exit status).
export const OUTCOME_OK = 0;
export const OUTCOME_FAILED = 1;        // any other error: the log tells
export const OUTCOME_USAGE = 2;         // a command-line error
export const OUTCOME_NO_PORT = 3;
export const OUTCOME_PORT_REFUSED = 4;  // in use by another program, or not allowed
export const OUTCOME_NO_ANSWER = 5;     // "can't find receiver"
export const OUTCOME_DISCONNECTED = 6;
export const OUTCOME_BAD_IMAGE = 7;
export const OUTCOME_CANCELLED = 8;

// A job's phases (the job_phase event) and the files it makes (job_file).
export const PHASE_IDENTIFYING = 1;
export const PHASE_BACKING_UP = 2;
export const PHASE_WRITING = 3;
export const PHASE_CHECKING = 4;
export const PHASE_RESTARTING = 5;
export const FILE_BACKUP = 1;
export const FILE_READ_BACK = 2;

// Address 0 of an image in the verdict, as dotx info shows it.
export const ADDRESS_ZERO_OK = 0;
export const ADDRESS_ZERO_NONE = 1;
export const ADDRESS_ZERO_SHORT = 2;
