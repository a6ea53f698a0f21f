// The support report: each part looks at one thing the way a signing run
// would, and says in plain words what it found.
#include "app/diagnostico.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/app.h"
#include "app/registro.h"
#include "comun/config.h"
#include "comun/constantes.h"
#include "comun/log.h"
#include "comun/utf8.h"
#include "hostsconfig/hostsconfig.h"
#include "pkcs11/inventario.h"
#include "storage/transporte.h"
#include "uri/parse.h"

namespace sellomar::app {
namespace {

constexpr const char* kNombreInforme = "sellomar-diagnostico.txt";

// The log lines written meanwhile (the warnings of the hosts file and of the
// token reading) go into the report instead of the log.
class Captura {
 public:
  Captura() {
    log::UsarSumidero([this](std::string_view l) { lineas.emplace_back(l); });
  }
  ~Captura() { log::UsarSumidero({}); }
  Captura(const Captura&) = delete;
  Captura& operator=(const Captura&) = delete;
  std::vector<std::string> lineas;
};

class Informe {
 public:
  template <typename... A>
  void linea(fmt::format_string<A...> f, A&&... args) {
    texto_ += fmt::format(f, std::forward<A>(args)...);
    texto_ += '\n';
  }
  void seccion(std::string_view titulo) { linea("\n== {} ==", titulo); }
  void avisos(const std::vector<std::string>& lineas, std::string_view sangria) {
    for (const auto& l : lineas)
      linea("{}aviso: {}", sangria, l);
  }
  const std::string& texto() const { return texto_; }

 private:
  std::string texto_;
};

std::string SiNo(bool v) { return v ? "sí" : "no"; }

std::string Reloj(time_t t, bool utc) {
  struct tm partes {};
  if (utc) {
    (void)gmtime_r(&t, &partes);
  } else {
    (void)localtime_r(&t, &partes);
  }
  char buf[64];
  (void)strftime(buf, sizeof buf, utc ? "%Y/%m/%d %H:%M:%S UTC" : "%Y/%m/%d %H:%M:%S (%Z, %z)", &partes);
  return buf;
}

std::string Plataforma() {
  struct utsname u {};
  if (uname(&u) != 0) return "desconocida";
  return fmt::format("{} {} {}", u.sysname, u.release, u.machine);
}

void verManejadorDeLinks(Informe& inf) {
  inf.seccion("Apertura de links kyvfirma://");
#ifdef __APPLE__
  auto ejecutable = rutaDelEjecutable();
  if (!ejecutable) {
    inf.linea("no se pudo saber dónde está el programa: {}", ejecutable.error().mensaje());
    return;
  }
  const std::string bundle = carpetaDelBundle(*ejecutable);
  struct stat st {};
  const bool plist = ::stat((bundle + "/Contents/Info.plist").c_str(), &st) == 0;
  inf.linea("aplicación: {}", bundle);
  inf.linea("Info.plist (declara kyvfirma://): {}", plist ? "presente" : "NO está");
#else
  std::string salida;
  auto r = correr(std::string(kXdgMime), {"query", "default", "x-scheme-handler/kyvfirma"}, salida);
  const std::string respuesta(utf8::RecortarBlancos(salida));
  if (!r) {
    inf.linea("no se pudo consultar {}: {}", kXdgMime, r.error().mensaje());
  } else if (respuesta.empty()) {
    inf.linea("ningún programa abre los links kyvfirma:// (corré: sellomar --register)");
  } else {
    inf.linea(
        "los abre: {}{}", respuesta,
        respuesta == kEntradaDeEscritorio ? "" : " (no es Sellomar: corré sellomar --register)");
  }
#endif
}

std::string EstadoDelPIN(const pkcs11::EstadoPIN& e) {
  std::string s =
      e.teclado ? "se escribe en el teclado del lector" : "se escribe en la computadora";
  if (e.LimitesCreibles()) {
    s += fmt::format(" · largo de {} a {}", e.largoMinimo, e.largoMaximo);
  }
  if (e.pocosIntentos) s += " · QUEDAN POCOS INTENTOS";
  if (e.ultimoIntento) s += " · ÚLTIMO INTENTO antes de bloquearse";
  if (e.bloqueado) s += " · BLOQUEADO";
  return s;
}

std::string LineaCertificado(const pkcs11::CertificadoVisto& c) {
  std::string clave;
  switch (c.clave) {
    case pkcs11::ClaveVista::Privada:
      clave = "sí";
      break;
    case pkcs11::ClaveVista::Publica:
      clave = "sí (se ve su clave pública; la privada aparece con el PIN)";
      break;
    case pkcs11::ClaveVista::NoSeVe:
      clave = "no se ve sin el PIN";
      break;
  }
  std::string cada = "no se sabe sin el PIN";
  if (c.pinEnCadaFirma) cada = SiNo(*c.pinEnCadaFirma);
  std::string tipo;
  if (!c.rsa) tipo = " · no es RSA (no sirve para firmar)";
  if (c.ca) tipo += " · es de una autoridad certificante";
  return fmt::format(
      "certificado: {} · CUIL {} · válido del {} al {} ({}){} · clave: {} · pide el "
      "PIN en cada firma: {}{}",
      c.Subject.empty() ? "(sin nombre)" : c.Subject,
      c.SerialNumber.empty() ? "(no figura)" : c.SerialNumber, c.ValidoDesde, c.ValidUntil,
      c.vigente ? "vigente" : "NO VIGENTE", tipo, clave, cada,
      c.elegido ? " · es el que muestra el diálogo del PIN" : "");
}

// The token a run would use: the first slot with a token of the first driver
// that opens it.
struct Elegido {
  std::string driver;
  pkcs11::TokenVisto token;
};

std::optional<Elegido> verDrivers(Informe& inf, const DatosDiagnostico& d, bool& algunoCarga,
                                  std::string& errorDeToken) {
  inf.seccion("Drivers PKCS#11 (en el orden en que se prueban)");
  std::optional<Elegido> elegido;
  int n = 0;
  for (const auto& ruta : d.drivers) {
    Captura cap;
    const pkcs11::DriverVisto v = pkcs11::Inspeccionar(ruta, d.ahora);
    inf.linea("{}. {}", ++n, ruta);
    if (!v.existe) {
      inf.linea("   no está instalado");
      continue;
    }
    if (!v.carga || !v.inicializa) {
      inf.linea("   instalado, pero no funciona: {}", v.error);
      continue;
    }
    algunoCarga = true;
    inf.linea("   carga: sí · ranuras: {} · tokens conectados: {}", v.slots, v.tokens.size());
    if (!v.error.empty()) inf.linea("   error: {}", v.error);
    for (const auto& t : v.tokens) {
      if (!t.error.empty()) {
        inf.linea("   token en la ranura {}: no se puede abrir: {}", t.slot, t.error);
        if (!elegido && errorDeToken.empty()) errorDeToken = t.error;
        continue;
      }
      inf.linea("   token \"{}\" de {} (ranura {})", t.Label, t.Manufacturer, t.slot);
      inf.linea("      PIN: {}", EstadoDelPIN(t.estado));
      if (t.certificados.empty()) inf.linea("      sin certificados visibles");
      for (const auto& c : t.certificados)
        inf.linea("      {}", LineaCertificado(c));
    }
    // Like a run: the first slot only, and only when it opens.
    if (!elegido && !v.tokens.empty() && v.tokens.front().error.empty()) {
      elegido = Elegido{ruta, v.tokens.front()};
    }
    inf.avisos(cap.lineas, "   ");
  }
  return elegido;
}

bool Local(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

void verHostsYServidores(Informe& inf, const DatosDiagnostico& d) {
  inf.seccion("Servidores autorizados");
  uri::ListaDeHosts lista(d.hostsIncorporados);
  inf.linea("incorporados: {}", fmt::join(d.hostsIncorporados, ", "));

  struct stat st {};
  std::vector<std::string> entradas;
  if (::lstat(d.archivoHosts.c_str(), &st) != 0) {
    inf.linea("archivo de la instalación {}: no existe (no es un error)", d.archivoHosts);
  } else {
    Captura cap;
    entradas = hostsconfig::leerArchivo(d.archivoHosts);
    inf.linea("archivo de la instalación {}: dueño {}, permisos {:o}", d.archivoHosts, st.st_uid,
              st.st_mode & 07777);
    inf.avisos(cap.lineas, "   ");
    const auto agregados = uri::AgregarHostsAutorizados(lista, entradas);
    inf.linea("   {} entradas leídas, {} agregadas: {}", entradas.size(), agregados.size(),
              fmt::join(agregados, ", "));
    if (agregados.size() < entradas.size()) {
      inf.linea(
          "   las demás quedan afuera (inválidas o repetidas): se piden hosts pelados, sin "
          "esquema ni barras ni comodines");
    }
  }

  inf.seccion(
      fmt::format("Conexión con los servidores (TLS, hasta {} ms cada uno)", d.limiteTLS.count()));
  const storage::Transporte transporte = storage::TransporteCurl(d.archivoCA);
  for (const auto& host : uri::HostsAutorizados(lista)) {
    if (Local(host)) continue;
    storage::PeticionHTTP p;
    p.metodo = "GET";
    p.url = "https://" + host + "/";
    p.fin = std::chrono::steady_clock::now() + d.limiteTLS;
    p.limiteConexion = d.limiteTLS;
    p.maxCuerpo = 1;
    p.cortarEn404 = true;
    auto r = transporte(p);
    if (r) {
      inf.linea("{}: conecta (HTTP {})", host, r->estado);
    } else {
      inf.linea("{}: NO conecta — {}", host, r.error().mensaje());
    }
  }
}

}  // namespace

Diagnostico diagnosticar(const DatosDiagnostico& d) {
  Informe inf;
  inf.linea("{} {} — diagnóstico", kProducto, kVersion);
  inf.linea("sistema: {}", Plataforma());
  inf.linea("hora local: {}", Reloj(d.ahora, false));
  inf.linea("hora UTC:   {}", Reloj(d.ahora, true));

  verManejadorDeLinks(inf);

  bool algunoCarga = false;
  std::string errorDeToken;
  const std::optional<Elegido> elegido = verDrivers(inf, d, algunoCarga, errorDeToken);

  verHostsYServidores(inf, d);

  Diagnostico out;
  if (!algunoCarga) {
    out.razon = "ningún driver PKCS#11 de la lista está instalado y funciona";
  } else if (!elegido) {
    out.razon = errorDeToken.empty() ? "ningún driver ve un token conectado"
                                     : "hay un token pero no se puede abrir: " + errorDeToken;
  } else if (elegido->token.estado.bloqueado) {
    out.razon = fmt::format("el token \"{}\" tiene el PIN bloqueado", elegido->token.Label);
  } else {
    const pkcs11::CertificadoVisto* firma = nullptr;
    for (const auto& c : elegido->token.certificados) {
      if (c.Utilizable() && (firma == nullptr || c.elegido)) firma = &c;
    }
    if (firma == nullptr) {
      out.razon = fmt::format(
          "el token \"{}\" no tiene un certificado RSA vigente con una clave que se vea sin el PIN",
          elegido->token.Label);
    } else {
      out.puedeFirmar = true;
      out.razon = fmt::format("se puede firmar con el token \"{}\" ({}, CUIL {})",
                              elegido->token.Label, firma->Subject, firma->SerialNumber);
    }
  }
  inf.linea("");
  inf.linea("{}", out.puedeFirmar ? "RESULTADO: " + out.razon
                                  : "RESULTADO: NO se puede firmar: " + out.razon);
  out.texto = inf.texto();
  return out;
}

int diagnostico() {
  DatosDiagnostico d;
  d.drivers = config::DriversConocidos();
  d.hostsIncorporados = config::HostsIncorporados();
  d.archivoHosts = config::ArchivoHosts();
  d.archivoCA = config::CAdePrueba();
  d.ahora = time(nullptr);
  const Diagnostico r = diagnosticar(d);
  const std::string ruta =
      (std::filesystem::path(rutaDelLog()).parent_path() / kNombreInforme).string();
  const std::string texto = fmt::format("(este informe queda también en {})\n", ruta) + r.texto;

  (void)std::fputs(texto.c_str(), stdout);
  (void)std::fflush(stdout);
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << texto;
  f.close();
  if (!f) {
    (void)std::fprintf(stderr, "no se pudo guardar el informe en %s\n", ruta.c_str());
  } else {
    log::Logf("diagnóstico guardado en {}", ruta);
  }
  return r.puedeFirmar ? 0 : 1;
}

}  // namespace sellomar::app
