'use strict';
// The library's JSON reports as the package hands them out: keys in JavaScript's case.

// Reports are UTF-8: a path or tag byte that is no character comes as U+FFFD already.
function parse(bytes) {
  return JSON.parse(Buffer.isBuffer(bytes) ? bytes.toString('utf8') : bytes);
}

function probeOf(r) {
  const p = {
    format: r.format,
    durationMs: r.duration_ms,
    audioStreams: r.audio_streams.map((a) => ({
      index: a.index, codec: a.codec, channels: a.channels, sampleRate: a.sample_rate, bitrate: a.bitrate,
      language: a.language, suggestedExt: a.suggested_ext, title: a.title,
      disposition: {
        default: a.disposition.default, forced: a.disposition.forced, commentary: a.disposition.commentary,
        hearingImpaired: a.disposition.hearing_impaired, visualImpaired: a.disposition.visual_impaired,
      },
      variantBandwidth: a.variant_bandwidth || 0, sameAudioAs: a.same_audio_as || [],
    })),
    streams: r.streams.map((s) => ({ index: s.index, type: s.type, codec: s.codec, width: s.width,
      height: s.height, fps: s.fps })),
  };
  if (r.truncated) p.truncated = true;
  return p;
}

/**
 * Of the streams that are the same audio as `audio` (a presentation's variants), the cheapest to fetch: the
 * lowest variant bandwidth, then the lowest index.
 */
function cheapestTwin(probe, audio) {
  const twins = [audio, ...probe.audioStreams.filter((a) => audio.sameAudioAs.includes(a.index))];
  return twins.reduce((best, a) => (a.variantBandwidth < best.variantBandwidth ||
    (a.variantBandwidth === best.variantBandwidth && a.index < best.index) ? a : best));
}

/** Whether the input's name is a playlist's (.m3u8, .m3u), which may carry the same audio more than once. */
function namesAPlaylist(name) {
  const plain = name.split(/[?#]/)[0].toLowerCase();
  return plain.endsWith('.m3u8') || plain.endsWith('.m3u');
}

function progressOf(r) {
  return { state: r.state, percent: r.percent, processedMs: r.processed_ms, totalMs: r.total_ms,
    packets: r.packets };
}

// outPath is the path as the caller gave it (a Buffer stays a Buffer).
function resultOf(r, outPath, stream) {
  const out = { outPath, codec: r.codec, outSizeBytes: r.out_size_bytes, durationMs: r.duration_ms,
    packetsWritten: r.packets_written, elapsedMs: r.elapsed_ms };
  if (stream !== undefined) out.stream = stream;
  return out;
}

module.exports = { cheapestTwin, namesAPlaylist, parse, probeOf, progressOf, resultOf };
