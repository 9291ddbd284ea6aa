/*
 * Turns a text into a QR code drawn as SVG and returned as a base64 data URI, so that a page can
 * show it without a further request.
 */
#include "services/qr_code.h"

#include <openssl/evp.h>
#include <qrencode.h>

#include <memory>

namespace latchkey::services {

Result<std::string> QRCodeSVGDataURI(std::string_view text) {
  // The encoder reads up to a terminating NUL, which a string_view does not promise.
  const std::string input(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M),
                                                       &QRcode_free);
  if (!code) return Fail(NewError("qr code: the text does not fit"));
  // The QR standard asks for four blank modules on each side; a 21-module code thus gets a 29-unit
  // view box.
  constexpr int kQuiet = 4;
  const int width = code->width;
  const int size = width + 2 * kQuiet;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(size) + " " +
                    std::to_string(size) + "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" " +
                    "fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // The lowest bit of each module says whether it is dark.
      if ((code->data[y * width + x] & 1) == 0) continue;
      // One closed unit square per dark module; the one at 0,0 becomes M4 4h1v1h-1z.
      svg += "M" + std::to_string(x + kQuiet) + " " + std::to_string(y + kQuiet) + "h1v1h-1z";
    }
  }
  svg += "\"/></svg>";
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends: 100
  // bytes need 136 + 1. The resize below drops the NUL, which the returned length leaves out.
  std::string encoded(4 * ((svg.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(svg.data()), static_cast<int>(svg.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "data:image/svg+xml;base64," + encoded;
}

}  // namespace latchkey::services
