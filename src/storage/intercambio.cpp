// The exchange rule: the form, the version headers, the redirects that may be
// followed and the time limits; and the get and put built on it.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "comun/constantes.h"
#include "comun/formato.h"
#include "comun/texto.h"
#include "comun/utf8.h"
#include "acotar.h"
#include "formulario.h"
#include "storage/client.h"

namespace sellomar::storage {
namespace {

// Put and Get share one path: each builds its request with formulario, adjusts the limits it needs
// and hands it to intercambiar, then judges the status and body that come back. intercambiar fixes
// the deadline once and loops, sending each hop through agregaLaVersion::RoundTrip and asking
// redireccionPermitida before it takes up a new address. Failures travel back as Resultado errors,
// and Put and Get prefix the exchange's own with the operation and the id.
constexpr std::size_t kMaxRespuesta = std::size_t{50} * 1024 * 1024;  // 52,428,800 bytes
constexpr int kMaxRedirecciones = 10;

// Erasing first leaves exactly one header of that name, whatever its case. The views must not
// point into `headers`, because they are copied only after the erase.
void fijarHeader(std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view nombre, std::string_view valor) {
  std::erase_if(headers, [&](const auto& h) { return texto::IgualesSinCaja(h.first, nombre); });
  headers.emplace_back(std::string(nombre), std::string(valor));
}

struct PartesURL {
  std::string esquema;
  std::string host;
};

// Gives nullopt when the URL does not parse on its own, so a relative address such as "/x" has no
// parts.
std::optional<PartesURL> partesDe(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<PartesURL> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* esquema = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &esquema, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = PartesURL{esquema, host};
    }
    // Both strings belong to libcurl and were copied into `out` above; one never filled in is
    // still null, which curl_free accepts.
    curl_free(esquema);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

Resultado<> redireccionPermitida(const ReglaDeRedireccion& regla, const std::string& desde,
                                 const std::string& hacia) {
  const auto origen = partesDe(desde);
  const auto destino = partesDe(hacia);
  // Comes first because the checks below dereference `destino`.
  if (!destino || (destino->esquema != "https" && destino->esquema != "http")) {
    return Fallo(fmt::format("redirección rechazada a {}: no es una dirección http o https",
                             Citar(acotar(hacia, kMaxExtracto))));
  }
  // An origin that cannot be parsed counts as https, so it may not lead to http either. http to
  // http and http to https pass on to the rule.
  if ((!origen || origen->esquema != "http") && destino->esquema == "http") {
    return Fallo("redirección de https a http rechazada");
  }
  // With no rule set, every redirect is refused.
  if (!regla || !regla(hacia)) {
    return Fallo(fmt::format("redirección rechazada a {}: el servidor no está autorizado",
                             Citar(acotar(hacia, kMaxExtracto))));
  }
  return {};
}

// One exchange: the request and the redirects that it is allowed to follow,
// all within the client's time limit.
Resultado<RespuestaHTTP> intercambiar(const Cliente& c, PeticionHTTP p) {
  p.fin = std::chrono::steady_clock::now() + c.limiteIntercambio;
  p.limiteConexion = c.limiteConexion;
  p.interrumpido = c.reloj.interrumpido;
  const agregaLaVersion transporte{c.transporte};
  // `seguidas` counts redirects already followed: with a limit of 10, up to eleven requests go
  // out, and a redirect in the eleventh answer is the error.
  for (int seguidas = 0;; ++seguidas) {
    auto r = transporte.RoundTrip(p);
    // A redirect status without a location is returned as an ordinary answer, for the caller to
    // judge by its status.
    if (!r || !esRedireccion(r->estado) || r->ubicacion.empty()) return r;
    if (seguidas >= kMaxRedirecciones) {
      return Fallo(fmt::format("demasiadas redirecciones (más de {})", kMaxRedirecciones));
    }
    // `p.url` is still the address of the hop just made, so a chain is checked step by step and
    // not against the first address.
    if (auto ok = redireccionPermitida(c.reglaRedireccion, p.url, r->ubicacion); !ok) {
      return Fallo(ok.error());
    }
    // 301, 302 and 303 turn a POST into a GET without body; 307 and 308 send
    // the same request again.
    if (r->estado == 303 || ((r->estado == 301 || r->estado == 302) && p.metodo == "POST")) {
      if (p.metodo != "GET") {
        p.metodo = "GET";
        p.cuerpo.clear();
        std::erase_if(p.headers,
                      [](const auto& h) { return texto::IgualesSinCaja(h.first, "Content-Type"); });
      }
    }
    // The location is used as it came; a relative one has already been refused, since partesDe
    // finds no parts in it.
    p.url = r->ubicacion;
  }
}

PeticionHTTP formulario(const std::string& url,
                        std::vector<std::pair<std::string, std::string>> campos) {
  PeticionHTTP p;
  p.metodo = "POST";
  p.url = url;
  p.cuerpo = codificarFormulario(std::move(campos));
  p.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  p.maxCuerpo = kMaxRespuesta;
  return p;
}

// A literal plus becomes %2B, so a "+" in the output can only mean a space. Other text goes byte
// by byte: "ñ" in UTF-8 gives %C3%B1.
void escaparCampo(std::string& out, std::string_view s) {
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      texto::AgregarHex(out, b, texto::Caja::Mayusculas);
    }
  }
}

}  // namespace

Resultado<RespuestaHTTP> agregaLaVersion::RoundTrip(PeticionHTTP peticion) const {
  // `peticion` is this call's own copy, so the caller's request stays unchanged and each hop gets
  // the headers anew.
  fijarHeader(peticion.headers, "X-Sellomar-Version", kVersion);
  fijarHeader(peticion.headers, "User-Agent", fmt::format("{}/{}", kProducto, kVersion));
  if (!base) return Fallo("el cliente no tiene por dónde mandar el pedido");
  return base(peticion);
}

std::string codificarFormulario(std::vector<std::pair<std::string, std::string>> campos) {
  // Put's fields come out as dat, id, op, v. Being stable, the sort keeps repeated names in the
  // order given.
  std::stable_sort(campos.begin(), campos.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [nombre, valor] : campos) {
    if (!out.empty()) out += '&';
    escaparCampo(out, nombre);
    out += '=';
    escaparCampo(out, valor);
  }
  return out;
}

Resultado<> Put(const Cliente& cliente, const std::string& url, const std::string& id,
                const std::string& dat) {
  PeticionHTTP p = formulario(url, {{"op", "put"}, {"v", "1_0"}, {"id", id}, {"dat", dat}});
  // Two letters are expected: the reading stops one byte past the cap, also
  // when the answer comes compressed (the cap counts what it inflates to);
  // white space around them counts against no cap.
  p.maxCuerpo = kMaxRespuestaPut;
  p.blancosLibres = true;
  auto r = intercambiar(cliente, std::move(p));
  if (!r) return Fallo(Error::Wrap("PUT " + id, r.error()));
  // Tested before the comparison with OK, so an answer over the cap fails even if the part kept
  // trims to "OK".
  if (r->excedido) {
    return Fallo(fmt::format("PUT {}: status={} body={} — la respuesta pasa de {} bytes y se "
                             "esperaba OK",
                             id, r->estado, Citar(acotar(r->cuerpo, kMaxExtracto)),
                             kMaxRespuestaPut));
  }
  // A body that could not be read whole is judged by what arrived.
  if (r->estado == 200 && utf8::RecortarBlancos(r->cuerpo) == "OK") return {};
  return Fallo(fmt::format("PUT {}: status={} body={}", id, r->estado,
                           Citar(acotar(r->cuerpo, kMaxExtracto))));
}

Resultado<std::string> Get(const Cliente& cliente, const std::string& url, const std::string& id) {
  PeticionHTTP p = formulario(url, {{"op", "get"}, {"v", "1_0"}, {"id", id}});
  p.cortarEn404 = true;
  auto r = intercambiar(cliente, std::move(p));
  if (!r) return Fallo(Error::Wrap("GET " + id, r.error()));
  // Looked at before the read error, so a 404 whose body broke off is still reported as not found.
  if (r->estado == 404) {
    return Fallo(fmt::format("GET {}: no encontrado (sesión expiró o id inválido)", id));
  }
  // Unlike Put, a body that arrived in part is an error here, because the caller would take it for
  // the whole content.
  if (r->errorLectura) return Fallo(Error::Wrap("GET " + id, *r->errorLectura));
  if (r->excedido) {
    return Fallo(fmt::format("GET {}: el servidor mandó más de {} MB — descarte por las dudas", id,
                             kMaxRespuesta / (std::size_t{1024} * 1024)));
  }
  // Trimmed in place: the body is not copied.
  std::string& cuerpo = r->cuerpo;
  const std::string_view recortado = utf8::RecortarBlancos(cuerpo);
  // The trimmed view lies inside `cuerpo`, so the pointer difference is the count of leading
  // blanks. For "  abc\n" it is 2: the tail is cut at 2 + 3 = 5, then the first 2 bytes go.
  // Erasing the front first would shift the text and make that 5 wrong.
  const std::size_t inicio = static_cast<std::size_t>(recortado.data() - cuerpo.data());
  cuerpo.erase(inicio + recortado.size());
  cuerpo.erase(0, inicio);
  // `cuerpo` is a reference into `r`, so without the move the return would copy the body.
  return std::move(cuerpo);
}

}  // namespace sellomar::storage
