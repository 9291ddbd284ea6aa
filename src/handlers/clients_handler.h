// Administration of client applications under /api/v1/admin/clients: list,
// register (the secret is shown once), read, change, remove and rotate the
// secret. Every change is made in the name of the calling administrator.
#pragma once

#include <memory>

#include "http/context.h"
#include "services/service.h"

namespace latchkey::handlers {

class ClientsHandler {
 public:
  explicit ClientsHandler(std::shared_ptr<services::Service> svc) : svc_(std::move(svc)) {}

  void ListClients(http::Context& c);
  void CreateClient(http::Context& c);
  void GetClient(http::Context& c);
  void UpdateClient(http::Context& c);
  void DeleteClient(http::Context& c);
  void RotateClientSecret(http::Context& c);

 private:
  std::shared_ptr<services::Service> svc_;
};

std::shared_ptr<ClientsHandler> NewClientsHandler(std::shared_ptr<services::Service> svc);

}  // namespace latchkey::handlers
