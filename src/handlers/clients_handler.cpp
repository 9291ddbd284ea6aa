#include "handlers/clients_handler.h"

#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "handlers/caller.h"
#include "models/api_error.h"
#include "models/inputs.h"
#include "models/records.h"

namespace latchkey::handlers {
namespace {

// An answer that shows a client secret must not be kept by any cache on the
// way.
void noStore(http::Context& c) {
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Pragma", "no-cache");
}

}  // namespace

std::shared_ptr<ClientsHandler> NewClientsHandler(std::shared_ptr<services::Service> svc) {
  return std::make_shared<ClientsHandler>(std::move(svc));
}

void ClientsHandler::ListClients(http::Context& c) {
  auto list = svc_->ListClients();
  if (!list) return c.AttachError(list.error());
  c.JSON(200, models::AdminJSON(*list));
}

void ClientsHandler::CreateClient(http::Context& c) {
  // The audit trail names the administrator by user id.
  auto actor = CallerID(c);
  if (!actor) return;
  auto input = models::BindClientCreateInput(c.Body());
  if (!input) return c.AttachError(models::ErrBadRequest);
  auto created = svc_->CreateClient(ToString(*actor), *input);
  if (!created) return c.AttachError(created.error());
  boost::json::object o = models::AdminJSON(created->Client).as_object();
  if (!created->Secret.empty()) {
    o["client_secret"] = created->Secret;
    noStore(c);
  }
  c.JSON(201, o);
}

void ClientsHandler::GetClient(http::Context& c) {
  auto client = svc_->GetClient(c.Param("clientId"));
  if (!client) return c.AttachError(client.error());
  c.JSON(200, models::AdminJSON(*client));
}

void ClientsHandler::UpdateClient(http::Context& c) {
  auto actor = CallerID(c);
  if (!actor) return;
  auto input = models::BindClientUpdateInput(c.Body());
  if (!input) return c.AttachError(models::ErrBadRequest);
  auto updated = svc_->UpdateClient(ToString(*actor), c.Param("clientId"), *input);
  if (!updated) return c.AttachError(updated.error());
  c.Status(204);
}

void ClientsHandler::DeleteClient(http::Context& c) {
  auto actor = CallerID(c);
  if (!actor) return;
  if (Error err = svc_->DeleteClient(ToString(*actor), c.Param("clientId"))) return c.AttachError(std::move(err));
  c.Status(204);
}

void ClientsHandler::RotateClientSecret(http::Context& c) {
  auto actor = CallerID(c);
  if (!actor) return;
  const std::string clientID = c.Param("clientId");
  auto secret = svc_->RotateClientSecret(ToString(*actor), clientID);
  if (!secret) return c.AttachError(secret.error());
  boost::json::object o;
  o["client_id"] = clientID;
  o["client_secret"] = *secret;
  noStore(c);
  c.JSON(200, o);
}

}  // namespace latchkey::handlers
