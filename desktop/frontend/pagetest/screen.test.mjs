// Page test of the co-worker screen viewer against a small remote-desktop server on loopback: a
// WebSocket endpoint speaking RFB 3.8 that shows one solid colour and records what the viewer
// sends. The bridge's calls are scripted here and the screen answers injected as events.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';

import { routeBridge } from './bridge.mjs';
import { kMe, readyState } from './fixtures.mjs';
import { external, startHarness, until } from './harness.mjs';

// ---- the remote-desktop server ----

const kWidth = 64;
const kHeight = 48;
const kColour = [32, 160, 96];

/** Client-to-server message types of RFB and their fixed lengths (SetEncodings and ClientCutText grow). */
const kSetPixelFormat = 0;
const kSetEncodings = 2;
const kUpdateRequest = 3;
const kKeyEvent = 4;
const kPointerEvent = 5;
const kClientCutText = 6;

/** One RFB session over one WebSocket: the handshake, then the client's messages as records. */
class RfbSession {
  constructor(send) {
    this.send = send;
    this.stage = 'version';
    this.buffer = Buffer.alloc(0);
    // The server's own format until the client sets one: 32 bits, little-endian, red at bit 16.
    this.format = { bytes: 4, bigEndian: false, max: [255, 255, 255], shift: [16, 8, 0] };
    /** Every message after the handshake, in order: { type, ... }. */
    this.received = [];
    this.updates = 0;
    send(Buffer.from('RFB 003.008\n'));
  }

  input(events) {
    return this.received.filter((m) => m.type === 'key' || m.type === 'pointer').slice(events ?? 0);
  }

  feed(bytes) {
    this.buffer = Buffer.concat([this.buffer, bytes]);
    for (;;) {
      const used = this.step();
      if (used === 0) return;
      this.buffer = this.buffer.subarray(used);
    }
  }

  /** Handles one unit at the head of the buffer; the bytes it used, 0 when more are needed. */
  step() {
    const b = this.buffer;
    switch (this.stage) {
      case 'version':
        if (b.length < 12) return 0;
        assert.equal(b.subarray(0, 12).toString(), 'RFB 003.008\n', 'the viewer speaks RFB 3.8');
        this.send(Buffer.from([1, 1])); // one security type: None
        this.stage = 'security';
        return 12;
      case 'security':
        if (b.length < 1) return 0;
        assert.equal(b[0], 1, 'the viewer picks security None');
        this.send(Buffer.from([0, 0, 0, 0])); // SecurityResult: OK
        this.stage = 'init';
        return 1;
      case 'init': {
        if (b.length < 1) return 0;
        const name = Buffer.from('co-worker');
        const init = Buffer.alloc(24 + name.length);
        init.writeUInt16BE(kWidth, 0);
        init.writeUInt16BE(kHeight, 2);
        // Pixel format: 32 bpp, depth 24, little-endian, true colour, maxima 255, shifts 16/8/0.
        Buffer.from([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0]).copy(init, 4);
        init.writeUInt32BE(name.length, 20);
        name.copy(init, 24);
        this.send(init);
        this.stage = 'normal';
        return 1;
      }
      default:
        return this.message(b);
    }
  }

  message(b) {
    if (b.length < 1) return 0;
    switch (b[0]) {
      case kSetPixelFormat:
        if (b.length < 20) return 0;
        this.format = {
          bytes: b[4] / 8,
          bigEndian: b[6] !== 0,
          max: [b.readUInt16BE(8), b.readUInt16BE(10), b.readUInt16BE(12)],
          shift: [b[14], b[15], b[16]],
        };
        this.received.push({ type: 'format' });
        return 20;
      case kSetEncodings: {
        if (b.length < 4) return 0;
        const length = 4 + 4 * b.readUInt16BE(2);
        if (b.length < length) return 0;
        this.received.push({ type: 'encodings' });
        return length;
      }
      case kUpdateRequest:
        if (b.length < 10) return 0;
        this.received.push({ type: 'update-request', incremental: b[1] !== 0 });
        // The picture never changes: a full request gets it, an incremental one waits forever.
        if (b[1] === 0) this.sendPicture();
        return 10;
      case kKeyEvent:
        if (b.length < 8) return 0;
        this.received.push({ type: 'key', down: b[1] !== 0, key: b.readUInt32BE(4) });
        return 8;
      case kPointerEvent:
        if (b.length < 6) return 0;
        this.received.push({ type: 'pointer', mask: b[1], x: b.readUInt16BE(2), y: b.readUInt16BE(4) });
        return 6;
      case kClientCutText: {
        if (b.length < 8) return 0;
        const length = 8 + b.readUInt32BE(4);
        if (b.length < length) return 0;
        this.received.push({ type: 'cut-text' });
        return length;
      }
      default:
        // Nothing this server announced makes the viewer send anything else.
        this.received.push({ type: 'unknown', code: b[0] });
        return b.length;
    }
  }

  /** One raw rectangle of the whole framebuffer in the client's pixel format. */
  sendPicture() {
    const { bytes, bigEndian, max, shift } = this.format;
    let pixel = 0;
    for (let i = 0; i < 3; i++) pixel += Math.round((kColour[i] * max[i]) / 255) * 2 ** shift[i];
    const one = Buffer.alloc(bytes);
    if (bigEndian) one.writeUIntBE(pixel, 0, bytes);
    else one.writeUIntLE(pixel, 0, bytes);
    const header = Buffer.alloc(16);
    header[0] = 0; // FramebufferUpdate
    header.writeUInt16BE(1, 2);
    header.writeUInt16BE(0, 4);
    header.writeUInt16BE(0, 6);
    header.writeUInt16BE(kWidth, 8);
    header.writeUInt16BE(kHeight, 10);
    header.writeInt32BE(0, 12); // Raw
    this.send(Buffer.concat([header, Buffer.alloc(kWidth * kHeight * bytes).fill(one)]));
    this.updates++;
  }
}

/** Server frames carry no mask; lengths past 125 use the extended forms. */
function wsFrame(opcode, payload) {
  let head;
  if (payload.length < 126) {
    head = Buffer.from([0x80 | opcode, payload.length]);
  } else if (payload.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(payload.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([head, payload]);
}

/** A loopback WebSocket server with one RFB session per connection. */
async function rfbServer() {
  const sessions = [];
  const sockets = new Set();
  const server = createServer((req, res) => res.writeHead(426).end());
  server.on('upgrade', (req, socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    // The browser resets its sockets when it goes away at the end.
    socket.on('error', () => {});
    const accept = createHash('sha1')
      .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
      .digest('base64');
    const protocol = req.headers['sec-websocket-protocol']?.split(',')[0].trim();
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n` +
        (protocol ? `Sec-WebSocket-Protocol: ${protocol}\r\n` : '') +
        '\r\n',
    );
    const session = new RfbSession((bytes) => socket.write(wsFrame(2, bytes)));
    sessions.push(session);
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        if (pending.length < 2) return;
        const opcode = pending[0] & 0x0f;
        let length = pending[1] & 0x7f;
        let at = 2;
        if (length === 126) {
          if (pending.length < 4) return;
          length = pending.readUInt16BE(2);
          at = 4;
        } else if (length === 127) {
          if (pending.length < 10) return;
          length = Number(pending.readBigUInt64BE(2));
          at = 10;
        }
        const masked = (pending[1] & 0x80) !== 0;
        const mask = masked ? pending.subarray(at, at + 4) : null;
        if (masked) at += 4;
        if (pending.length < at + length) return;
        const payload = Buffer.from(pending.subarray(at, at + length));
        if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
        pending = pending.subarray(at + length);
        if (opcode === 0x8) {
          socket.end(wsFrame(0x8, Buffer.alloc(0)));
          return;
        }
        if (opcode === 0x9) socket.write(wsFrame(0xa, payload));
        else if (opcode === 0x0 || opcode === 0x1 || opcode === 0x2) session.feed(payload);
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `ws://127.0.0.1:${server.address().port}`,
    sessions,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(resolve);
      }),
  };
}

// ---- the page ----

let harness;
let rfb;

before(async () => {
  if (external) return;
  harness = await startHarness();
  rfb = await rfbServer();
});

after(async () => {
  await harness?.stop();
  await rfb?.close();
});

const kZed = { id: 'z1', name: 'Zed', handle: 'zed', initials: 'ZE', presence: 'active', agent: true };

function channel(id, name, extra = {}) {
  return { id, workspaceId: 'w1', name, kind: 'public', topic: '', memberCount: 2, unread: 0, mentions: 0, muted: false, ...extra };
}

/** A workspace with a direct message with the co-worker Zed, open. */
async function zedConversation(theme, answers) {
  const { page, close } = await harness.openPage({ theme });
  // The page is served from loopback but fulfilled through the bridge's route, which Chromium
  // does not count as a local origin: without this it refuses the viewer's loopback socket.
  await page.context().grantPermissions(['local-network-access']);
  const bridge = await routeBridge(page, {
    external: false,
    answers: {
      State: readyState,
      Snapshot: () => ({
        me: kMe,
        workspaces: [{ id: 'w1', name: 'Harbor', initials: 'HA' }],
        channels: [channel('c1', 'general'), channel('d9', 'Zed', { kind: 'dm' })],
        members: [kMe, kZed],
        activeChannelId: 'd9',
      }),
      History: () => [],
      ChannelMembers: () => [kMe, kZed],
      Members: () => [kMe, kZed],
      SetUnread: () => null,
      Debug: () => null,
      NotificationsAvailable: () => false,
      ...answers,
    },
  });
  await page.goto(harness.url);
  await page.getByRole('heading', { level: 1, name: 'Zed' }).waitFor();
  // The bridge's event socket is routed, so every WebSocket of the page is Playwright's stand-in,
  // which keeps its methods a prototype further up than noVNC's duck-type check of a socket
  // looks. Copying them down changes nothing else: the viewer's socket still reaches the server.
  await page.evaluate(() => {
    const proto = WebSocket.prototype;
    for (const name of ['send', 'close', 'binaryType', 'onerror', 'onmessage', 'onopen', 'protocol', 'readyState']) {
      if (Object.getOwnPropertyNames(proto).includes(name)) continue;
      for (let p = Object.getPrototypeOf(proto); p !== null; p = Object.getPrototypeOf(p)) {
        const found = Object.getOwnPropertyDescriptor(p, name);
        if (found) {
          Object.defineProperty(proto, name, found);
          break;
        }
      }
    }
  });
  return { page, close, bridge };
}

/** The colour at the middle of the viewer's canvas, as [r, g, b], or null before it has one. */
function middlePixel(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector('[data-testid="screen-view"] canvas');
    if (!canvas || canvas.width === 0 || canvas.height === 0) return null;
    const [r, g, b] = canvas.getContext('2d').getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
    return [r, g, b];
  });
}

/** Clicks, drags and types on the remote picture with the keyboard's focus on it. */
async function useTheScreen(page) {
  const view = page.getByTestId('screen-view').locator('canvas');
  await view.evaluate((canvas) => canvas.focus());
  const box = await view.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 3, box.y + box.height / 3);
  await page.mouse.up();
  await page.keyboard.press('a');
  await page.keyboard.press('Enter');
}

const kKeysymA = 0x61;

describe('the co-worker screen viewer', { skip: external && 'scripts every call' }, () => {
  it('shows the remote picture, sends input only while in control, and hands back', async () => {
    for (const theme of ['light', 'dark']) {
      const first = rfb.sessions.length;
      let requests = 0;
      const { page, close, bridge } = await zedConversation(theme, { Screen: () => `req-${++requests}` });
      page.setDefaultTimeout(10000);
      const control = (screen, requestId) =>
        bridge.emit('chat:message', {
          id: 'x' + Math.random(),
          accountId: 'a1',
          channelId: 'd9',
          authorId: 'z1',
          body: '',
          sentAt: new Date().toISOString(),
          pending: false,
          failed: false,
          control: { kind: 'screen', requestId, screen },
        });
      const screenCalls = () => bridge.calls.filter((c) => c.name.endsWith('.Screen')).map((c) => c.args);

      control({ action: 'offer', control: false });
      await page.getByTestId('screen-offer').getByRole('button', { name: 'Watch live' }).click();
      const viewer = page.getByRole('dialog', { name: "Zed's computer" });
      const line = viewer.getByTestId('screen-line');
      await until(async () => screenCalls().length === 1);
      assert.deepEqual(screenCalls(), [['d9', 'watch']]);

      // Watching: the picture shows, and nothing the user does reaches the remote computer.
      control({ action: 'link', url: rfb.url, control: false }, 'req-1');
      await until(async () => (await line.textContent()) === 'Watching Zed work. Take control to use the mouse and keyboard yourself.');
      await until(async () => JSON.stringify(await middlePixel(page)) === JSON.stringify(kColour));
      assert.equal(rfb.sessions.length, first + 1);
      const watching = rfb.sessions[first];
      assert.ok(watching.updates >= 1, 'the viewer asked for the picture');
      await harness.shot(page, `screen-viewer-${theme}`);
      await useTheScreen(page);
      await new Promise((r) => setTimeout(r, 300));
      assert.deepEqual(watching.input(), [], 'no key or pointer event while watching');

      // In control: a new session, focused, and the input arrives.
      await viewer.getByRole('button', { name: 'Take control' }).click();
      await until(async () => screenCalls().length === 2);
      assert.deepEqual(screenCalls()[1], ['d9', 'take_control']);
      control({ action: 'link', url: rfb.url, control: true }, 'req-2');
      await until(async () => (await line.textContent()).startsWith('You have control. Zed is waiting'));
      await until(async () => rfb.sessions.length === first + 2 && rfb.sessions[first + 1].updates >= 1);
      const controlling = rfb.sessions[first + 1];
      await until(async () => JSON.stringify(await middlePixel(page)) === JSON.stringify(kColour));
      await harness.shot(page, `screen-viewer-control-${theme}`);
      await useTheScreen(page);
      await until(async () => {
        const input = controlling.input();
        return (
          input.some((m) => m.type === 'key' && m.down && m.key === kKeysymA) &&
          input.some((m) => m.type === 'key' && !m.down && m.key === kKeysymA) &&
          input.some((m) => m.type === 'pointer' && (m.mask & 1) === 1)
        );
      });
      assert.deepEqual(watching.input(), [], 'the watching session got nothing either');

      // Handing back: "hand_back" goes out, the view watches again and input stops.
      await viewer.getByRole('button', { name: 'Hand back to Zed' }).click();
      await until(async () => screenCalls().length === 3);
      assert.deepEqual(screenCalls()[2], ['d9', 'hand_back']);
      await until(async () => (await line.textContent()) === 'Watching Zed work. Take control to use the mouse and keyboard yourself.');
      await viewer.getByRole('button', { name: 'Take control' }).waitFor();
      const before = controlling.input().length;
      await useTheScreen(page);
      await new Promise((r) => setTimeout(r, 300));
      assert.deepEqual(controlling.input(before), [], 'no input after handing back');
      assert.equal(rfb.sessions.length, first + 2, 'handing back keeps the session');
      assert.deepEqual(
        rfb.sessions.slice(first).flatMap((s) => s.received.filter((m) => m.type === 'unknown')),
        [],
        'the viewer sent only messages this server understands',
      );
      await close();
    }
  });
});
