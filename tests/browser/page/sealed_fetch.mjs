// A fetch for the gRPC-Web transport that seals each request message to the engine's session
// key and opens each reply message with ours, as frames pass. A reply data frame that does not
// open fails the call: a session that silently fell back to the clear must not go unnoticed.
import { open, seal } from './seal.mjs';

const TRAILER = 0x80;
const encoder = new TextEncoder();
const decoder = new TextDecoder();

function frame(flag, payload) {
  const out = new Uint8Array(5 + payload.length);
  out[0] = flag;
  new DataView(out.buffer).setUint32(1, payload.length);
  out.set(payload, 5);
  return out;
}

// Cuts whole frames off the front of `buffer`: { frames, rest }.
function takeFrames(buffer) {
  const frames = [];
  let at = 0;
  while (buffer.length - at >= 5) {
    const length = new DataView(buffer.buffer, buffer.byteOffset + at + 1, 4).getUint32(0);
    if (buffer.length - at < 5 + length) break;
    frames.push({ flag: buffer[at], payload: buffer.subarray(at + 5, at + 5 + length) });
    at += 5 + length;
  }
  return { frames, rest: buffer.slice(at) };
}

// `session`: { id, enginePub (raw), keys (from clientKeys) }; `counts` gets sealed/opened tallies.
export function sealedFetch(session, counts = { sealed: 0, opened: 0 }) {
  return async (url, init) => {
    const { frames } = takeFrames(new Uint8Array(init.body));
    const parts = [];
    for (const f of frames) {
      if (f.flag & TRAILER) {
        parts.push(frame(f.flag, f.payload));
        continue;
      }
      parts.push(frame(0, encoder.encode(await seal(session.enginePub, f.payload))));
      counts.sealed++;
    }
    const headers = new Headers(init.headers);
    headers.set('x-tolvane-session', session.id);
    const response = await fetch(url, { ...init, headers, body: new Blob(parts) });
    if (!response.body) return response;

    let buffer = new Uint8Array(0);
    const opener = new TransformStream({
      async transform(chunk, controller) {
        const joined = new Uint8Array(buffer.length + chunk.length);
        joined.set(buffer);
        joined.set(chunk, buffer.length);
        const cut = takeFrames(joined);
        buffer = cut.rest;
        for (const f of cut.frames) {
          if (f.flag & TRAILER) {
            controller.enqueue(frame(f.flag, f.payload));
            continue;
          }
          let plain;
          try {
            plain = await open(session.keys, decoder.decode(f.payload));
          } catch (e) {
            throw new Error(`a reply message was not sealed to this session (${e.message})`);
          }
          counts.opened++;
          controller.enqueue(frame(0, plain));
        }
      },
    });
    return new Response(response.body.pipeThrough(opener), {
      status: response.status,
      statusText: response.statusText,
      headers: response.headers,
    });
  };
}
