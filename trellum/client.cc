#include "trellum/client.h"

namespace trellum {

struct TrellumClient::Impl {};

TrellumClient::TrellumClient(Options) : impl_(std::make_unique<Impl>()) {}
TrellumClient::~TrellumClient() = default;
void TrellumClient::send_event(const TrellumEvent&) {}
void TrellumClient::close() noexcept {}
bool TrellumClient::connected() const noexcept { return false; }

void check_client_credentials(const std::string&,
                              const std::optional<std::string>&,
                              const std::optional<std::string>&) {}

}  // namespace trellum
