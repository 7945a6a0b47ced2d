// A scripted stand-in for the call helper: speaks the same framed protocol on stdin/stdout and
// writes what it was sent, one JSON line each, to the log file named by its second argument.
// Its first argument picks a behaviour: ok, reject, crash, hang, oversize, flood.
import fs from 'node:fs';

const [mode, logPath] = process.argv.slice(2);
const log = (o) => fs.appendFileSync(logPath, JSON.stringify(o) + '\n');
log({argv: process.argv, env: process.env});

function frame(body) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(body.length);
  return Buffer.concat([head, body]);
}
const send = (o) => process.stdout.write(frame(Buffer.from('J' + JSON.stringify(o))));
function sendAudio(id, samples) {
  const idb = Buffer.from(id);
  const body = Buffer.alloc(3 + idb.length + 2 * samples.length);
  body.write('A', 0);
  body.writeUInt16BE(idb.length, 1);
  idb.copy(body, 3);
  samples.forEach((s, i) => body.writeInt16LE(s, 3 + idb.length + 2 * i));
  return process.stdout.write(frame(body));
}

function onMessage(m) {
  log(m);
  const ok = (extra = {}) => send({id: m.id, ...extra});
  switch (m.op) {
    case 'join':
      if (mode === 'hang') return;
      if (mode === 'reject') return ok({error: 'could not connect: 401 Unauthorized'});
      ok();
      send({ev: 'subscribed', kind: 'video', sid: 'TR_v', identity: 'ann', name: 'Ann'});
      send({ev: 'subscribed', kind: 'audio', sid: 'TR_a', identity: 'ann', name: 'Ann'});
      send({ev: 'subscribed', kind: 'audio', sid: 'TR_b', identity: 'bo', name: ''});
      return;
    case 'publish':
      ok();
      if (mode === 'crash') process.stdout.write('', () => process.exit(3));
      if (mode === 'oversize') {
        const head = Buffer.alloc(4);
        head.writeUInt32BE(64 << 20);
        process.stdout.write(head);
      }
      return;
    case 'participants':
      return ok({participants: [{identity: 'ann', name: 'Ann'}]});
    case 'read': {
      ok();
      if (mode === 'flood') {
        const go = () => {
          while (sendAudio(m.track, [1, 2, 3]));
          process.stdout.once('drain', go);
        };
        return go();
      }
      const samples = Array.from({length: 1600}, (_, i) => i % 100);
      sendAudio(m.track, samples);
      sendAudio(m.track, samples);
      return;
    }
    default:
      return ok();
  }
}

let buf = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  buf = Buffer.concat([buf, chunk]);
  while (buf.length >= 4) {
    const len = buf.readUInt32BE(0);
    if (buf.length < 4 + len) break;
    const body = buf.subarray(4, 4 + len);
    buf = buf.subarray(4 + len);
    if (body[0] === 0x4a) {
      onMessage(JSON.parse(body.subarray(1).toString()));
    } else {
      const n = body.readUInt16BE(1);
      log({audio: body.subarray(3, 3 + n).toString(), samples: (body.length - 3 - n) / 2});
    }
  }
});
process.stdin.on('end', () => process.exit(0));
