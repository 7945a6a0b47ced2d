// A loopback stand-in for a LiveKit server's signal endpoint that refuses every request with
// 401. It prints its port on a line of its own and writes each request's path and Authorization
// header, one JSON line each, to the log file named by its first argument.
import fs from 'node:fs';
import http from 'node:http';

const logPath = process.argv[2];
const server = http.createServer((req, res) => {
  fs.appendFileSync(logPath, JSON.stringify({url: req.url, authorization: req.headers.authorization ?? ''}) + '\n');
  res.writeHead(401, {'content-type': 'text/plain'});
  res.end('invalid token');
});
server.on('upgrade', (req, socket) => {
  fs.appendFileSync(logPath, JSON.stringify({url: req.url, authorization: req.headers.authorization ?? '', upgrade: true}) + '\n');
  socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n\r\ninvalid token');
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
