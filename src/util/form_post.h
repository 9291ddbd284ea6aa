// An HTTP POST of a form to another server, for notices the service sends
// on its own (libcurl). It follows no redirect, sends no cookie and reads no
// more of the answer than its status, and the whole exchange ends by the
// timeout, so a slow or dead receiver holds its caller only that long.
//
//   ASSIGN_OR_RETURN(long status, PostForm(uri, {{"logout_token", token}}, std::chrono::seconds(5)));
#pragma once

#include <chrono>
#include <string>

#include "util/error.h"
#include "util/form_encoding.h"

namespace latchkey {

// The answer's HTTP status; an error when no answer came (refused, timed
// out, a TLS failure). Only http and https addresses are followed.
Result<long> PostForm(const std::string& uri, const FormFields& fields, std::chrono::milliseconds timeout);

}  // namespace latchkey
