// belmarun-audioextract as an ES module: the same objects that require() gives, as named exports and as the
// default export.
import { createRequire } from 'node:module';

const ae = createRequire(import.meta.url)('./index.js');

export const {
  probe, extract, extractAll, outputFor, setLogLevel, setMaxAlloc, version, MAX_SESSIONS, MAX_PATH_BYTES,
  AudioExtractError, ProbeError, ExtractionError, AbortError,
} = ae;
export default ae;
