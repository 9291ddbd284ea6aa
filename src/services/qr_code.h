// QR codes drawn in the service itself (libqrencode), so that an
// enrolment's secret never leaves for an outside renderer.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace latchkey::services {

// An SVG image of text as a QR code (error correction M, four modules of
// quiet zone), as a data: address that an <img> shows.
Result<std::string> QRCodeSVGDataURI(std::string_view text);

}  // namespace latchkey::services
