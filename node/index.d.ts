// Types of belmarun-audioextract for Node.

/** A path: a string (UTF-8), a Buffer of the name's bytes (names that are not UTF-8), or a file: URL. */
export type PathLike = string | Buffer | URL;

export interface AudioStream {
  /** The stream's index among all streams of the file: what `stream` takes. */
  index: number;
  codec: string;
  channels: number;
  sampleRate: number;
  bitrate: number;
  language: string;
  /** The extension of the container the stream copies into best ("m4a", "opus", "flac", ...). */
  suggestedExt: string;
  /** The track's title ("Director's commentary"), or "". */
  title: string;
  /** The file's own marks for the track. */
  disposition: Disposition;
  /** A presentation's stream: the declared bandwidth of the variant that carries it muxed; 0 otherwise. */
  variantBandwidth: number;
  /** The streams that are the same audio in the presentation's other variants. */
  sameAudioAs: number[];
}

export interface Disposition {
  default: boolean;
  forced: boolean;
  commentary: boolean;
  hearingImpaired: boolean;
  visualImpaired: boolean;
}

export interface Stream {
  index: number;
  type: 'video' | 'audio' | 'subtitle' | 'other';
  codec: string;
  width: number;
  height: number;
  fps: number;
}

export interface Probe {
  format: string;
  durationMs: number;
  audioStreams: AudioStream[];
  streams: Stream[];
  /** Present when the file has more streams than the report holds. */
  truncated?: true;
}

export interface Progress {
  /** 0 pending, 2 running, 3 done. */
  state: number;
  /** One decimal; 100 once done. */
  percent: number;
  processedMs: number;
  totalMs: number;
  packets: number;
}

export interface Result<P extends PathLike = PathLike> {
  /** The output as given (a Buffer stays a Buffer). */
  outPath: P;
  /** The stream copied, when it was named (always, from extractAll). */
  stream?: number;
  codec: string;
  outSizeBytes: number;
  durationMs: number;
  packetsWritten: number;
  elapsedMs: number;
}

export interface ExtractOptions {
  /** An index among all the input's streams; the first audio stream when omitted. */
  stream?: number;
  /** Replace an existing output (only once the new file is complete). */
  overwrite?: boolean;
  /** Aborting cancels the copy, leaves no file and rejects with an AbortError. */
  signal?: AbortSignal;
  /** Called as the copy goes, at most every 50 ms, and once at the end. */
  onProgress?: (progress: Progress) => void;
}

export interface ExtractAllOptions extends Omit<ExtractOptions, 'stream' | 'onProgress'> {
  onProgress?: (progress: Progress, stream: number) => void;
}

/**
 * Node-style codes: ENOENT, EISDIR, EACCES (input or output), EEXIST (output exists), ERR_AE_NO_AUDIO,
 * ERR_AE_OPEN_INPUT, ERR_AE_NO_STREAM_INFO, ERR_AE_READ_FAILED, ERR_AE_FORMAT_CHANGES, ERR_AE_BAD_EXTENSION,
 * ERR_AE_NEW_STREAM, ERR_AE_PARAM_COPY, ERR_AE_OPEN_OUTPUT, ERR_AE_WRITE_HEADER, ERR_AE_WRITE_FRAME,
 * ERR_AE_WRITE_TRAILER, ERR_AE_RENAME, ERR_AE_NO_MEMORY, ERR_AE_OUTPUT_NOT_LOCAL, ERR_AE_THREAD.
 */
export class AudioExtractError extends Error {
  code: string;
  /** The library's own error text. */
  text: string;
  /** The file the failure concerns. */
  path?: string;
  detail?: string;
  /** From extractAll: every stream's outcome. */
  results?: PromiseSettledResult<Result>[];
}
export class ProbeError extends AudioExtractError {}
export class ExtractionError extends AudioExtractError {}
export class AbortError extends Error {
  code: 'ABORT_ERR';
}

/** signal: aborting rejects with an AbortError at once (a probe already running ends on its own). */
export function probe(input: PathLike, options?: { signal?: AbortSignal }): Promise<Probe>;
export function extract<P extends PathLike>(input: PathLike, output: P, options?: ExtractOptions): Promise<Result<P>>;
export function extract(input: PathLike, options?: ExtractOptions): Promise<Result>;
export function extractAll(input: PathLike, outDir?: PathLike, options?: ExtractAllOptions): Promise<Result[]>;
/** The name extract gives when no output is named. A Buffer when the input (or dir) is one. */
export function outputFor(input: PathLike, options?: { stream?: number; dir?: PathLike }): Promise<string | Buffer>;
export type LogLevel = 'quiet' | 'panic' | 'fatal' | 'error' | 'warning' | 'info' | 'verbose' | 'debug' | 'trace';
/**
 * FFmpeg's own log lines from this level up ("quiet", the default, silences them): to onLog on the JS thread
 * when given (before the outcome of the copy or probe they came from), else to stderr. Process-wide.
 */
export function setLogLevel(level: LogLevel | number, onLog?: (level: Exclude<LogLevel, 'quiet'>, message: string) => void): void;
export function setMaxAlloc(bytes: number): void;
/** "VERSION (libavformat MAJOR.MINOR.MICRO)" */
export function version(): string;
export const MAX_SESSIONS: number;
export const MAX_PATH_BYTES: number;
