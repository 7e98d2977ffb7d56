// SPDY/3.1 framing, the server side only, as kubectl port-forward speaks it (directly after
// an "Upgrade: SPDY/3.1" or tunnelled in WebSocket binary messages).
//
// Header blocks are zlib streams that continue across the frames of a connection and start
// from the protocol's fixed dictionary. Incoming blocks are inflated by re-reading the whole
// stream so far; outgoing blocks are written as stored (uncompressed) deflate blocks, which
// needs no compressor state. Header blocks are small (well under 64 KiB, one stored block).
import zlib from 'node:zlib';

// The SPDY/3 header dictionary: length-prefixed common header names and values, then a run
// of common texts.
const DICT_WORDS = [
  'options',
  'head',
  'post',
  'put',
  'delete',
  'trace',
  'accept',
  'accept-charset',
  'accept-encoding',
  'accept-language',
  'accept-ranges',
  'age',
  'allow',
  'authorization',
  'cache-control',
  'connection',
  'content-base',
  'content-encoding',
  'content-language',
  'content-length',
  'content-location',
  'content-md5',
  'content-range',
  'content-type',
  'date',
  'etag',
  'expect',
  'expires',
  'from',
  'host',
  'if-match',
  'if-modified-since',
  'if-none-match',
  'if-range',
  'if-unmodified-since',
  'last-modified',
  'location',
  'max-forwards',
  'pragma',
  'proxy-authenticate',
  'proxy-authorization',
  'range',
  'referer',
  'retry-after',
  'server',
  'te',
  'trailer',
  'transfer-encoding',
  'upgrade',
  'user-agent',
  'vary',
  'via',
  'warning',
  'www-authenticate',
  'method',
  'get',
  'status',
  '200 OK',
  'version',
  'HTTP/1.1',
  'url',
  'public',
  'set-cookie',
  'keep-alive',
  'origin',
];
const DICT_TAIL =
  '100101201202205206300302303304305306307402405406407408409410411412413414415416417502504505' +
  '203 Non-Authoritative Information204 No Content301 Moved Permanently400 Bad Request401 Unauthorized' +
  '403 Forbidden404 Not Found500 Internal Server Error501 Not Implemented503 Service UnavailableJan Feb Mar' +
  ' Apr May Jun Jul Aug Sept Oct Nov Dec 00:00:00 Mon, Tue, Wed, Thu, Fri, Sat, Sun, GMTchunked,text/html,' +
  'image/png,image/jpg,image/gif,application/xml,application/xhtml+xml,text/plain,text/javascript,public' +
  'privatemax-age=gzip,deflate,sdchcharset=utf-8charset=iso-8859-1,utf-,*,enq=0.';

export const DICTIONARY = Buffer.concat([
  ...DICT_WORDS.map((w) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(w.length);
    return Buffer.concat([len, Buffer.from(w, 'latin1')]);
  }),
  Buffer.from(DICT_TAIL, 'latin1'),
]);

export const TYPE = {
  SYN_STREAM: 1,
  SYN_REPLY: 2,
  RST_STREAM: 3,
  SETTINGS: 4,
  PING: 6,
  GOAWAY: 7,
  HEADERS: 8,
  WINDOW_UPDATE: 9,
};
export const FLAG_FIN = 0x01;

function encodeHeaders(headers) {
  const parts = [];
  const u32 = (n) => {
    const b = Buffer.alloc(4);
    b.writeUInt32BE(n);
    return b;
  };
  const entries = Object.entries(headers);
  parts.push(u32(entries.length));
  for (const [k, v] of entries) {
    const name = Buffer.from(k.toLowerCase());
    const value = Buffer.from(String(v));
    parts.push(u32(name.length), name, u32(value.length), value);
  }
  return Buffer.concat(parts);
}

function decodeHeaders(buf) {
  const headers = {};
  let off = 0;
  const u32 = () => {
    const n = buf.readUInt32BE(off);
    off += 4;
    return n;
  };
  const count = u32();
  for (let i = 0; i < count; i++) {
    const nl = u32();
    const name = buf.subarray(off, off + nl).toString();
    off += nl;
    const vl = u32();
    const value = buf.subarray(off, off + vl).toString();
    off += vl;
    headers[name] = value;
  }
  return headers;
}

// One SPDY session over a byte transport: `write(buf)` sends, `feed(buf)` receives.
export class SpdySession {
  constructor(write, handlers) {
    this.write = write;
    this.handlers = handlers; // { stream(id, headers), data(id, buf, fin), reset(id), error(err) }
    this.input = Buffer.alloc(0);
    this.compressedIn = Buffer.alloc(0);
    this.inflatedLength = 0;
    this.deflateStarted = false;
    this.closed = false;
  }

  feed(buf) {
    this.input = Buffer.concat([this.input, buf]);
    while (this.input.length >= 8) {
      const length = this.input.readUIntBE(5, 3);
      if (this.input.length < 8 + length) break;
      const frame = this.input.subarray(0, 8 + length);
      this.input = this.input.subarray(8 + length);
      try {
        this.frame(frame);
      } catch (e) {
        this.handlers.error(e);
        return;
      }
    }
  }

  inflate(block) {
    this.compressedIn = Buffer.concat([this.compressedIn, block]);
    const all = zlib.inflateSync(this.compressedIn, {
      dictionary: DICTIONARY,
      finishFlush: zlib.constants.Z_SYNC_FLUSH,
    });
    const out = all.subarray(this.inflatedLength);
    this.inflatedLength = all.length;
    return out;
  }

  deflate(raw) {
    // A zlib header without a preset dictionary, then one stored block per header block.
    const head = this.deflateStarted ? Buffer.alloc(0) : Buffer.from([0x78, 0x01]);
    this.deflateStarted = true;
    const stored = Buffer.alloc(5);
    stored[0] = 0x00;
    stored.writeUInt16LE(raw.length, 1);
    stored.writeUInt16LE(~raw.length & 0xffff, 3);
    // An empty stored block ends each header block, as a sync flush does, so that the reader
    // hands over the headers without waiting for the next block.
    return Buffer.concat([head, stored, raw, Buffer.from([0x00, 0x00, 0x00, 0xff, 0xff])]);
  }

  frame(f) {
    const flags = f[4];
    const body = f.subarray(8);
    if ((f[0] & 0x80) === 0) {
      const id = f.readUInt32BE(0) & 0x7fffffff;
      this.handlers.data(id, body, (flags & FLAG_FIN) !== 0);
      return;
    }
    const version = f.readUInt16BE(0) & 0x7fff;
    const type = f.readUInt16BE(2);
    if (version !== 3) throw new Error(`unsupported SPDY version ${version}`);
    switch (type) {
      case TYPE.SYN_STREAM: {
        const id = body.readUInt32BE(0) & 0x7fffffff;
        const headers = decodeHeaders(this.inflate(body.subarray(10)));
        this.handlers.stream(id, headers, (flags & FLAG_FIN) !== 0);
        break;
      }
      case TYPE.HEADERS:
        this.inflate(body.subarray(4));
        break;
      case TYPE.RST_STREAM:
        this.handlers.reset(body.readUInt32BE(0) & 0x7fffffff);
        break;
      case TYPE.PING:
        this.control(TYPE.PING, 0, body);
        break;
      case TYPE.GOAWAY:
        this.handlers.goaway?.();
        break;
      default:
        // SETTINGS, WINDOW_UPDATE and the rest need no answer here.
        break;
    }
  }

  control(type, flags, body) {
    if (this.closed) return;
    const head = Buffer.alloc(8);
    head.writeUInt16BE(0x8000 | 3, 0);
    head.writeUInt16BE(type, 2);
    head[4] = flags;
    head.writeUIntBE(body.length, 5, 3);
    this.write(Buffer.concat([head, body]));
  }

  reply(id, headers = {}) {
    const sid = Buffer.alloc(4);
    sid.writeUInt32BE(id & 0x7fffffff);
    this.control(TYPE.SYN_REPLY, 0, Buffer.concat([sid, this.deflate(encodeHeaders(headers))]));
  }

  reset(id, status = 5) {
    const b = Buffer.alloc(8);
    b.writeUInt32BE(id & 0x7fffffff, 0);
    b.writeUInt32BE(status, 4);
    this.control(TYPE.RST_STREAM, 0, b);
  }

  data(id, buf, fin = false) {
    if (this.closed) return;
    for (let off = 0; off < buf.length || (fin && off === 0); off += 0xffff) {
      const chunk = buf.subarray(off, off + 0xffff);
      const last = off + 0xffff >= buf.length;
      const head = Buffer.alloc(8);
      head.writeUInt32BE(id & 0x7fffffff, 0);
      head[4] = fin && last ? FLAG_FIN : 0;
      head.writeUIntBE(chunk.length, 5, 3);
      this.write(Buffer.concat([head, chunk]));
      if (!buf.length) break;
    }
  }
}
