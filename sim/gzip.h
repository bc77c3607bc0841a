#pragma once

// gzip streams (RFC 1952) made with zlib, for compressed replies of the simulator and the
// replies of the tests.

#include <zlib.h>

#include <string>
#include <string_view>

namespace sim {

// Compresses a stream given piece by piece; each Write gives the compressed bytes that are
// ready, and the one with `last` ends the stream.
class GzipWriter {
 public:
  explicit GzipWriter(int level = Z_DEFAULT_COMPRESSION) {
    deflateInit2(&z_, level, Z_DEFLATED, 15 + 16 /* gzip wrapper */, 8, Z_DEFAULT_STRATEGY);
  }
  ~GzipWriter() { deflateEnd(&z_); }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  std::string Write(std::string_view data, bool last) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char buf[65536];
    int rc = Z_OK;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (last && rc == Z_OK));
    return out;
  }

 private:
  z_stream z_{};
};

inline std::string Gzip(std::string_view data) { return GzipWriter().Write(data, true); }

}  // namespace sim
