// The authorization server metadata document: where the endpoints are and
// what they support, for clients that configure themselves by discovery. An
// OpenID provider serves one document, with the OpenID Connect fields, under
// both well-known names, so the two never disagree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/context.h"

namespace latchkey::handlers {

class MetadataHandler {
 public:
  // issuer: the public base address, as configured; scopes: the scopes the
  // service's routes require; openID: whether the service is an OpenID
  // provider; registration: whether clients may register themselves.
  MetadataHandler(const std::string& issuer, const std::vector<std::string>& scopes, bool openID = false,
                  bool registration = false);

  void Get(http::Context& c);

 private:
  std::string document_;  // built once: nothing in it changes while serving
};

std::shared_ptr<MetadataHandler> NewMetadataHandler(const std::string& issuer, const std::vector<std::string>& scopes,
                                                    bool openID = false, bool registration = false);

}  // namespace latchkey::handlers
