// The platform's transport over libcurl: one request, one answer, no redirect
// followed. One easy handle per session, so that connections and TLS sessions
// are reused between the exchanges of a run.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "storage/transporte.h"

namespace sellomar::storage {

const Error ErrInterrumpido = Error("intercambio interrumpido");

// libcurl's global state is set up once and never torn down: the TLS library
// keeps exit handlers of its own, and a global cleanup could run after them.
// A session's handle is released with the session (the run's context, which
// lives as long as the entry point runs); a process that ends through exit()
// leaves it to the system.
struct SesionHttp::Estado {
  std::string ca;
  ElectorDeProxy proxy;
  std::mutex uso;  // exchanges take turns on the handle
  CURL* easy = nullptr;
};

namespace {

void iniciarCurl() {
  static std::once_flag una;
  std::call_once(una, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Lectura {
  const PeticionHTTP* peticion;
  CURL* easy;
  RespuestaHTTP respuesta;
  bool cortado404 = false;
  bool cortadoRedireccion = false;  // a redirect's body, not wanted, ended the transfer
  bool interrumpida = false;
  bool cabecerasCompletas = false;  // the blank line that ends the last header block came
};

// Called by libcurl while the transfer runs, also while it waits for data
// (and on every wake-up a signal causes): a non-zero answer aborts it.
int alProgresar(void* usuario, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* l = static_cast<Lectura*>(usuario);
  if (l->peticion->interrumpido && l->peticion->interrumpido()) {
    l->interrumpida = true;
    return 1;
  }
  return 0;
}

size_t alLeerCabecera(char* datos, size_t, size_t n, void* usuario) {
  auto* l = static_cast<Lectura*>(usuario);
  const std::string_view linea(datos, n);
  if (linea.starts_with("HTTP/")) l->cabecerasCompletas = false;  // a new block (1xx, redirect)
  if (linea == "\r\n" || linea == "\n") l->cabecerasCompletas = true;
  return n;
}

size_t alLeer(char* datos, size_t, size_t n, void* usuario) {
  auto* l = static_cast<Lectura*>(usuario);
  long estado = 0;
  curl_easy_getinfo(l->easy, CURLINFO_RESPONSE_CODE, &estado);
  if (estado == 404 && l->peticion->cortarEn404) {
    l->cortado404 = true;
    return 0;  // ends the transfer: the body is not wanted
  }
  if (esRedireccion(estado)) {
    // The body of a redirect that will be followed is not read at all; a
    // redirect status without a target is an answer like any other.
    char* destino = nullptr;
    if (curl_easy_getinfo(l->easy, CURLINFO_REDIRECT_URL, &destino) == CURLE_OK &&
        destino != nullptr && *destino != '\0') {
      l->cortadoRedireccion = true;
      return 0;
    }
  }
  std::string& cuerpo = l->respuesta.cuerpo;
  if (n > l->peticion->maxCuerpo - cuerpo.size()) {
    cuerpo.append(datos, l->peticion->maxCuerpo - cuerpo.size());
    l->respuesta.excedido = true;
    return 0;  // ends the transfer: memory stays bounded whatever is sent
  }
  cuerpo.append(datos, n);
  return n;
}

Error errorDeCurl(CURLcode rc, const char* detalle) {
  std::string m = curl_easy_strerror(rc);
  if (detalle != nullptr && *detalle != '\0') {
    std::string d = detalle;
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    m += ": " + d;
  }
  return Error(std::move(m));
}

struct ListaHeaders {
  curl_slist* lista = nullptr;
  ListaHeaders() = default;
  ListaHeaders(const ListaHeaders&) = delete;
  ListaHeaders& operator=(const ListaHeaders&) = delete;
  ~ListaHeaders() { curl_slist_free_all(lista); }
  bool Agregar(const std::string& linea) {
    curl_slist* nueva = curl_slist_append(lista, linea.c_str());
    if (nueva == nullptr) return false;
    lista = nueva;
    return true;
  }
};

}  // namespace

SesionHttp::SesionHttp(std::string archivoCA, ElectorDeProxy proxy)
    : estado_(std::make_unique<Estado>()) {
  estado_->ca = std::move(archivoCA);
  estado_->proxy = std::move(proxy);
}

SesionHttp::~SesionHttp() {
  if (estado_->easy != nullptr) curl_easy_cleanup(estado_->easy);
}

Resultado<RespuestaHTTP> SesionHttp::Enviar(const PeticionHTTP& p) {
  const auto resta = std::chrono::ceil<std::chrono::milliseconds>(
      p.fin - std::chrono::steady_clock::now());
  if (resta.count() <= 0) return Fallo("se acabó el tiempo del intercambio");
  if (p.interrumpido && p.interrumpido()) return Fallo(ErrInterrumpido);

  std::lock_guard uso(estado_->uso);
  if (estado_->easy == nullptr) {
    iniciarCurl();
    estado_->easy = curl_easy_init();
  }
  CURL* h = estado_->easy;
  if (h == nullptr) return Fallo("no se pudo crear el cliente HTTP");
  curl_easy_reset(h);
  const std::string& ca = estado_->ca;

  char detalle[CURL_ERROR_SIZE] = {0};
  Lectura lectura{&p, h, {}};
  ListaHeaders headers;
  for (const auto& [nombre, valor] : p.headers) {
    if (!headers.Agregar(std::string(nombre).append(": ").append(valor))) {
      return Fallo("sin memoria para los headers");
    }
  }
  // No "Expect: 100-continue" handshake before the form.
  if (!headers.Agregar("Expect:")) return Fallo("sin memoria para los headers");

  const long limite = static_cast<long>(resta.count());
  const long conexion = static_cast<long>(p.limiteConexion.count());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detalle);
  curl_easy_setopt(h, CURLOPT_URL, p.url.c_str());
  // The endpoint's path goes out as written: no dot segments resolved.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limite);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(conexion, limite));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (p.metodo == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.cuerpo.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, p.cuerpo.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.lista);
  // The chosen proxy, or none at all; curl's own reading of the environment
  // (its NO_PROXY included) is then left out.
  std::string proxy;
  if (estado_->proxy) {
    proxy = estado_->proxy(p.url).proxy;
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, alLeer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &lectura);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, alLeerCabecera);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &lectura);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, alProgresar);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &lectura);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(h);

  RespuestaHTTP& r = lectura.respuesta;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.estado);
  if (esRedireccion(r.estado)) {
    char* destino = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &destino) == CURLE_OK && destino != nullptr) {
      r.ubicacion = destino;
    }
  }
  // Nothing of the request may outlive it on the shared handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);

  if (lectura.interrumpida) return Fallo(ErrInterrumpido);
  // An answer whose header block was cut is no answer at all, whatever curl
  // made of the part that came.
  const bool cortadoAdrede = lectura.cortado404 || lectura.cortadoRedireccion || r.excedido;
  if (r.estado != 0 && !lectura.cabecerasCompletas && !cortadoAdrede) {
    if (rc != CURLE_OK) return Fallo(errorDeCurl(rc, detalle));
    return Fallo("la conexión se cortó en medio de los headers de la respuesta");
  }
  if (rc != CURLE_OK && !cortadoAdrede) {
    Error e = errorDeCurl(rc, detalle);
    if (r.estado == 0) return Fallo(std::move(e));
    r.errorLectura = std::move(e);
  }
  return std::move(r);
}

Transporte TransporteCurl(std::string archivoCA, ElectorDeProxy proxy) {
  auto sesion = std::make_shared<SesionHttp>(std::move(archivoCA), std::move(proxy));
  return [sesion](const PeticionHTTP& p) { return sesion->Enviar(p); };
}

}  // namespace sellomar::storage
