// The call's room client. The C++ side starts this program per call and speaks to it over
// stdin/stdout in length-framed messages (see agent/call/helper_room.h): it joins one LiveKit room,
// publishes one PCM voice track, and decodes remote audio tracks to the asked rate.
//
// Standard output carries frames only: the SDK's own logging is silenced and console output goes
// to standard error. The access token arrives over stdin and is never printed.
import {createRequire} from 'node:module';
import path from 'node:path';

for (const k of ['log', 'info', 'debug', 'warn']) console[k] = console.error;
const require = createRequire(import.meta.url);
const entry = require.resolve('@livekit/rtc-node');
require(path.join(path.dirname(entry), 'log.cjs')).log.level = 'silent';
const lk = require('@livekit/rtc-node');

const MAX_FRAME = 1 << 20;

function frame(body) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  return Buffer.concat([head, body]);
}
function send(o) {
  process.stdout.write(frame(Buffer.from('J' + JSON.stringify(o))));
}
function sendAudio(id, data) {
  const idb = Buffer.from(id);
  const body = Buffer.alloc(3 + idb.length + data.byteLength);
  body.write('A', 0);
  body.writeUInt16BE(idb.length, 1);
  idb.copy(body, 3);
  Buffer.from(data.buffer, data.byteOffset, data.byteLength).copy(body, 3 + idb.length);
  process.stdout.write(frame(body));
}

let room = null;
let source = null;
let track = null;
let voiceChain = Promise.resolve();
const readers = new Map();  // publication sid -> AudioStream
const remote = new Map();   // publication sid -> RemoteTrack

function onSubscribed(t, pub, p) {
  remote.set(pub.sid, t);
  send({
    ev: 'subscribed',
    kind: t.kind === lk.TrackKind.KIND_AUDIO ? 'audio' : 'video',
    sid: pub.sid,
    identity: p.identity,
    name: p.name || '',
  });
}
function onUnsubscribed(t, pub) {
  remote.delete(pub.sid);
  stopReading(pub.sid);
  send({ev: 'unsubscribed', sid: pub.sid});
}

function stopReading(sid) {
  const s = readers.get(sid);
  if (!s) return;
  readers.delete(sid);
  s.cancel().catch(() => {});
}

async function read(sid, stream) {
  try {
    for await (const f of stream) {
      if (readers.get(sid) !== stream) break;
      sendAudio(sid, f.data);
    }
  } catch (e) {
    console.error('reading a track ended:', e?.message ?? e);
  }
}

async function handle(m) {
  switch (m.op) {
    case 'track':
      source = new lk.AudioSource(m.rate, m.channels);
      return {};
    case 'join': {
      room = new lk.Room();
      room.on(lk.RoomEvent.TrackSubscribed, onSubscribed);
      room.on(lk.RoomEvent.TrackUnsubscribed, onUnsubscribed);
      room.on(lk.RoomEvent.Disconnected, () => send({ev: 'disconnected'}));
      await room.connect(m.url, m.token, {autoSubscribe: !!m.autoSubscribe, dynacast: false});
      return {};
    }
    case 'publish': {
      track = lk.LocalAudioTrack.createAudioTrack(m.name, source);
      const opts = new lk.TrackPublishOptions();
      opts.source = lk.TrackSource.SOURCE_MICROPHONE;
      await room.localParticipant.publishTrack(track, opts);
      return {};
    }
    case 'participants':
      return {
        participants: room
          ? [...room.remoteParticipants.values()].map((p) => ({identity: p.identity, name: p.name || ''}))
          : [],
      };
    case 'read': {
      const t = remote.get(m.track);
      if (!t) throw new Error('no such track');
      stopReading(m.track);
      const stream = new lk.AudioStream(t, m.rate, m.channels);
      readers.set(m.track, stream);
      read(m.track, stream);
      return {};
    }
    case 'unread':
      stopReading(m.track);
      return {};
    case 'clear':
      epoch++;
      source?.clearQueue();
      return {};
    case 'playout':
      await voiceChain;
      await source?.waitForPlayout();
      return {};
    case 'closeTrack':
      await voiceChain;
      await source?.close();
      source = null;
      return {};
    case 'disconnect':
      for (const sid of [...readers.keys()]) stopReading(sid);
      await room?.disconnect();
      return {};
    default:
      throw new Error('unknown operation');
  }
}

// Samples are captured in 10 ms frames, in order. A clear drops what was queued before it, also
// frames still waiting for their turn here.
let epoch = 0;
function onVoice(samples) {
  if (!source) return;
  const step = Math.max(1, Math.floor(source.sampleRate / 100));
  const mine = epoch;
  for (let at = 0; at < samples.length; at += step) {
    const part = samples.slice(at, at + step);
    const frame = new lk.AudioFrame(part, source.sampleRate, 1, part.length);
    voiceChain = voiceChain
      .then(() => (mine === epoch ? source?.captureFrame(frame) : undefined))
      .catch((e) => console.error('voice frame dropped:', e?.message ?? e));
  }
}

function onFrame(body) {
  if (body[0] === 0x4a) {
    const m = JSON.parse(body.subarray(1).toString());
    handle(m).then(
      (r) => send({id: m.id, ...r}),
      (e) => send({id: m.id, error: String(e?.message ?? e)}),
    );
  } else if (body[0] === 0x41) {
    const n = body.readUInt16BE(1);
    const pcm = body.subarray(3 + n);
    const samples = new Int16Array(pcm.length / 2);
    for (let i = 0; i < samples.length; i++) samples[i] = pcm.readInt16LE(2 * i);
    onVoice(samples);
  }
}

let buf = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  buf = Buffer.concat([buf, chunk]);
  while (buf.length >= 4) {
    const len = buf.readUInt32BE(0);
    if (len === 0 || len > MAX_FRAME) {
      console.error('oversized frame');
      process.exit(2);
    }
    if (buf.length < 4 + len) break;
    const body = buf.subarray(4, 4 + len);
    buf = buf.subarray(4 + len);
    onFrame(body);
  }
});
async function quit() {
  try {
    await room?.disconnect();
    await lk.dispose();
  } finally {
    process.exit(0);
  }
}
process.stdin.on('end', quit);
