#pragma once
// One request on a connection of a Listener. Include only from .cc files (Boost.Beast).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

#include "tests/httpkit/httpkit.h"

namespace vostrel::httpkit {

class Exchange {
 public:
  Exchange(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
           boost::beast::http::request<boost::beast::http::string_body>& request,
           RecordedRequest recorded, const Listener& listener, std::string_view server_name);

  boost::asio::ip::tcp::socket& socket;
  boost::beast::flat_buffer& buffer;  // bytes read past the request, if any
  boost::beast::http::request<boost::beast::http::string_body>& request;
  RecordedRequest recorded;  // the handler may set its route

  bool IsUpgrade() const;
  bool Stopping() const;

  // A whole reply (a 204 or an empty body without a content type goes without one).
  void Reply(const Response& r);

  // A chunked reply: the status line and headers, then chunks; End writes the last chunk. Each
  // returns false once the peer is gone. The connection is closed afterwards.
  bool StartChunked(int status, std::string_view content_type);
  bool WriteChunk(std::string_view data);
  void EndChunked();

  // The handler has taken the connection over (a WebSocket) or wants it closed: the listener
  // stops reading from it after this request.
  void Close() { close_ = true; }
  bool closed() const { return close_; }

 private:
  const Listener& listener_;
  std::string server_name_;
  bool close_ = false;
};

}  // namespace vostrel::httpkit
