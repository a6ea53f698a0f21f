// The sign link: parsing, validation and the authorized server hosts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "comun/error.h"

namespace sellomar::uri {

// The parsed and validated sign link. Every field is text, empty when absent.
struct Params {
  std::string Op;  // "sign" or "batch"
  std::string Ver;
  std::string FileID;
  std::string Manifest;
  std::string RtServlet;
  std::string StServlet;
  std::string SessionID;
  std::string Keystore;

  // Host name of StServlet (no port, no IPv6 brackets) as written; empty when
  // that URL does not parse.
  std::string ServidorHost() const;

  // The checks of one parsed link, first failure wins.
  Resultado<> validate() const;
};

Resultado<Params> Parse(std::string_view link);

// The servlet rule for one endpoint; `nombre` only appears in messages.
Resultado<> revisarServlet(std::string_view nombre, std::string_view url);
bool isAllowedServletURL(std::string_view url);

// Authorized hosts: the built-in list followed by the installation-added list.
std::vector<std::string> HostsAutorizados();
bool yaEsta(const std::vector<std::string>& lista, std::string_view host);
bool hostValido(std::string_view host);
// Adds the valid, new entries (trimmed, lower-cased); returns those added.
std::vector<std::string> AgregarHostsAutorizados(const std::vector<std::string>& lista);

// For tests: empties the installation-added list.
void OlvidarHostsAgregados();

}  // namespace sellomar::uri
