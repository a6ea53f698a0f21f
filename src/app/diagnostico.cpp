// The support report: each part looks at one thing the way a signing run
// would, and says in plain words what it found.
#include "app/diagnostico.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "app/archivos.h"
#include "app/plazos.h"
#include "app/proxy_corrida.h"
#include "app/registro.h"
#include "app/senales.h"
#include "comun/constantes.h"
#include "comun/descriptor.h"
#include "comun/escape.h"
#include "comun/log.h"
#include "comun/proceso.h"
#include "comun/ruta.h"
#include "comun/utf8.h"
#include "hostsconfig/hostsconfig.h"
#include "pkcs11/inventario.h"
#include "storage/transporte.h"
#include "ui/eleccion.h"
#include "uri/parse.h"

namespace sellomar::app {
namespace {

constexpr const char* kNombreInforme = "sellomar-diagnostico.txt";

// The report's text. Each line goes through the visible-text escaping, so
// that nothing a token, a driver, a file or a server said can act on the
// terminal or start a line of its own.
class Informe {
 public:
  template <typename... A>
  void linea(fmt::format_string<A...> f, A&&... args) {
    texto_ += TextoVisible(fmt::format(f, std::forward<A>(args)...), false);
    texto_ += '\n';
  }
  void seccion(std::string_view titulo) {
    texto_ += '\n';
    linea("== {} ==", titulo);
  }
  void avisos(const std::vector<std::string>& lineas, std::string_view sangria) {
    for (const auto& l : lineas)
      linea("{}aviso: {}", sangria, l);
  }
  const std::string& texto() const { return texto_; }

 private:
  std::string texto_;
};

std::string siNo(bool v) { return v ? "sí" : "no"; }

std::string reloj(time_t t, bool utc) {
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

std::string plataforma() {
  struct utsname u {};
  if (uname(&u) != 0) return "desconocida";
  return fmt::format("{} {} {}", u.sysname, u.release, u.machine);
}

void verManejadorDeLinks(Informe& inf) {
  inf.seccion("Apertura de links kyvfirma://");
#ifdef __APPLE__
  auto ejecutable = RutaDelEjecutable();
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

std::string estadoDelPIN(const pkcs11::EstadoPIN& e) {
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

std::string lineaCertificado(const pkcs11::CertificadoVisto& c) {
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
  if (c.pinEnCadaFirma) cada = siNo(*c.pinEnCadaFirma);
  std::string tipo;
  if (!c.rsa) tipo = " · no es RSA (no sirve para firmar)";
  if (c.ca) tipo += " · es de una autoridad certificante";
  return fmt::format(
      "certificado: {} · CUIL {} · válido del {} al {} ({}){} · clave: {} · pide el "
      "PIN en cada firma: {}{}",
      c.Subject.empty() ? "(sin nombre)" : c.Subject,
      c.SerialNumber.empty() ? "(no figura)" : c.SerialNumber, c.validoDesde, c.ValidUntil,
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
                                  std::string& errorDeToken, std::string& colgado) {
  inf.seccion("Drivers PKCS#11 (en el orden en que se prueban)");
  std::optional<Elegido> elegido;
  int n = 0;
  for (const auto& ruta : d.drivers) {
    if (d.interrumpido && d.interrumpido()) return elegido;
    // Each driver on a thread of its own: one that never answers is named
    // and left there, and the report goes on.
    Tarea<pkcs11::DriverVisto> revision(
        [ruta, ahora = d.ahora] { return pkcs11::Inspeccionar(ruta, ahora); });
    const bool revisado =
        revision.Esperar(std::chrono::steady_clock::now() + d.limitePorDriver, d.interrumpido);
    inf.linea("{}. {}", ++n, ruta);
    if (!revisado) {
      const auto llamada = revision.Dejar({});
      if (d.interrumpido && d.interrumpido()) {
        inf.linea("   no se terminó de revisar (una señal cortó el informe)");
        return elegido;
      }
      const std::string frase = NoRespondio(llamada, d.limitePorDriver);
      inf.linea("   {}: se sigue sin esperarlo", frase);
      if (colgado.empty()) colgado = frase;
      continue;
    }
    const pkcs11::DriverVisto v = revision.Tomar();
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
      if (!t.lector.empty()) inf.linea("      lector: \"{}\"", t.lector);
      inf.linea("      PIN: {}", estadoDelPIN(t.estado));
      if (t.certificados.empty()) inf.linea("      sin certificados visibles");
      for (const auto& c : t.certificados)
        inf.linea("      {}", lineaCertificado(c));
    }
    // Like a run: the first slot only, and only when it opens.
    if (!elegido && !v.tokens.empty() && v.tokens.front().error.empty()) {
      elegido = Elegido{ruta, v.tokens.front()};
    }
    inf.avisos(v.notas, "   ");
  }
  return elegido;
}

void verHosts(Informe& inf, const DatosDiagnostico& d, uri::ListaDeHosts& lista) {
  inf.seccion("Servidores autorizados");
  inf.linea("incorporados: {}", fmt::join(d.hostsIncorporados, ", "));

  struct stat st {};
  if (::lstat(d.archivoHosts.c_str(), &st) != 0) {
    inf.linea("archivo de la instalación {}: no existe (no es un error)", d.archivoHosts);
    return;
  }
  const hostsconfig::Lectura lectura = hostsconfig::Leer(d.archivoHosts);
  inf.linea("archivo de la instalación {}: dueño {}, permisos {:o}", d.archivoHosts, st.st_uid,
            st.st_mode & 07777);
  inf.avisos(lectura.lineas, "   ");
  const auto agregados = uri::AgregarHostsAutorizados(lista, lectura.hosts);
  inf.linea("   {} entradas leídas, {} agregadas: {}", lectura.hosts.size(), agregados.size(),
            fmt::join(agregados, ", "));
  if (agregados.size() < lectura.hosts.size()) {
    inf.linea(
        "   las demás quedan afuera (inválidas o repetidas): se piden hosts pelados, sin "
        "esquema ni barras ni comodines");
  }
}

// How many servers are tried at the same time: each check holds one
// connection and one TLS context, so the report's memory stays bounded
// whatever the number of hosts; the common time limit bounds its time.
constexpr size_t kComprobacionesALaVez = 16;

// The proxy a run would use for each authorized host, and where it comes from.
void verProxies(Informe& inf, const DatosDiagnostico& d, const uri::ListaDeHosts& lista) {
  inf.seccion("Proxy (por servidor autorizado)");
  if (d.variablesDeProxy.NombraAlguno()) {
    inf.linea("el entorno nombra un proxy (http_proxy, https_proxy o all_proxy): se usa el entorno");
  } else if (d.lectorDeProxies) {
    inf.linea("el entorno no nombra ningún proxy: se usa la configuración del escritorio");
  } else {
    inf.linea("el entorno no nombra ningún proxy");
  }
  if (!d.variablesDeProxy.excepciones.empty()) {
    inf.linea("NO_PROXY: {}", d.variablesDeProxy.excepciones);
  }
  for (const auto& host : uri::HostsAutorizados(lista)) {
    const auto e = storage::ElegirProxy("https://" + host + "/", d.variablesDeProxy, d.lectorDeProxies);
    inf.linea("proxy para {}: {}", host, storage::DescribirProxy(e));
  }
}

// What the checks of the servers share with the report, which may stop
// waiting for them (the time is up, a signal came) while they still run.
struct Comprobaciones {
  std::mutex mu;
  std::condition_variable listo;
  std::vector<std::string> hosts;
  std::vector<std::optional<std::string>> lineas;
  size_t siguiente = 0;  // the next host that no check has taken
  size_t pendientes = 0;  // checks (threads) still running
  std::chrono::steady_clock::time_point fin;
  // Set once the report stops waiting: the checks end their exchange at
  // once and take no other host.
  std::atomic<bool> abandonado{false};
};

// One check of the pool: takes hosts one after another until none is left
// or the common time is up, each over the same transport (one connection
// pool and one TLS context for all of them).
void comprobarServidores(const std::shared_ptr<Comprobaciones>& estado,
                         const storage::Transporte& transporte) {
  for (;;) {
    size_t i = 0;
    std::string host;
    {
      const std::lock_guard<std::mutex> l(estado->mu);
      if (estado->siguiente >= estado->hosts.size() || estado->abandonado ||
          std::chrono::steady_clock::now() >= estado->fin) {
        --estado->pendientes;
        estado->listo.notify_all();
        return;
      }
      i = estado->siguiente++;
      host = estado->hosts[i];
    }
    storage::PeticionHTTP p;
    p.metodo = "GET";
    p.url = "https://" + host + "/";
    p.fin = estado->fin;
    p.limiteConexion = std::chrono::ceil<std::chrono::milliseconds>(
        estado->fin - std::chrono::steady_clock::now());
    p.maxCuerpo = 1;
    p.cortarEn404 = true;
    p.interrumpido = [estado] { return estado->abandonado.load(); };
    std::string linea;
    try {
      auto r = transporte(p);
      linea = r ? fmt::format("{}: conecta (HTTP {})", host, r->estado)
                : fmt::format("{}: NO conecta — {}", host, r.error().mensaje());
    } catch (...) {
      linea = fmt::format("{}: no se pudo comprobar", host);
    }
    const std::lock_guard<std::mutex> l(estado->mu);
    estado->lineas[i] = std::move(linea);
    estado->listo.notify_all();
  }
}

// Tries every non-local authorized host, a few at a time on a small pool of
// threads, and waits for all of them until the common time limit. Returns
// false when some check was left running.
bool verServidores(Informe& inf, const DatosDiagnostico& d, const uri::ListaDeHosts& lista) {
  inf.seccion(fmt::format("Conexión con los servidores (TLS, de a {}, hasta {} ms para todos)",
                          kComprobacionesALaVez, d.limiteTLS.count()));
  const auto estado = std::make_shared<Comprobaciones>();
  for (const auto& host : uri::HostsAutorizados(lista)) {
    if (!uri::EsLocal(host)) estado->hosts.push_back(host);
  }
  const std::vector<std::string>& hosts = estado->hosts;
  estado->lineas.resize(hosts.size());
  const auto inicio = std::chrono::steady_clock::now();
  estado->fin = inicio + d.limiteTLS;
  const auto nuevo = d.nuevoTransporte ? d.nuevoTransporte
                                       : [ca = d.archivoCA, variables = d.variablesDeProxy,
                                          lector = d.lectorDeProxies] {
                                           return storage::TransporteCurl(
                                               ca, [variables, lector](const std::string& url) {
                                                 return storage::ElegirProxy(url, variables, lector);
                                               });
  };
  const size_t hilos = std::min(hosts.size(), kComprobacionesALaVez);
  for (size_t k = 0; k < hilos; ++k) {
    {
      const std::lock_guard<std::mutex> l(estado->mu);
      ++estado->pendientes;  // before the check can end
    }
    try {
      std::thread(comprobarServidores, estado, nuevo()).detach();
    } catch (const std::system_error&) {
      const std::lock_guard<std::mutex> l(estado->mu);
      --estado->pendientes;
      break;  // the checks already running take the rest
    }
  }

  // A little past the limit: the transfers themselves end at it.
  const auto fin = estado->fin + std::chrono::milliseconds(500);
  bool cortado = false;
  std::unique_lock<std::mutex> l(estado->mu);
  while (estado->pendientes > 0 && std::chrono::steady_clock::now() < fin) {
    if (d.interrumpido && d.interrumpido()) {
      cortado = true;
      break;
    }
    estado->listo.wait_for(l, std::chrono::milliseconds(50));
  }
  estado->abandonado = true;
  const bool ningunHilo = hilos > 0 && estado->pendientes == 0 && estado->siguiente == 0;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (estado->lineas[i]) {
      inf.linea("{}", *estado->lineas[i]);
    } else if (cortado) {
      inf.linea("{}: no se terminó de comprobar (una señal cortó el informe)", hosts[i]);
    } else if (ningunHilo) {
      inf.linea("{}: no se pudo comprobar (sin hilos)", hosts[i]);
    } else if (i >= estado->siguiente) {
      // The checks of the hosts before it took the whole time.
      inf.linea("{}: no se llegó a comprobar dentro de {} ms", hosts[i], d.limiteTLS.count());
    } else {
      inf.linea("{}: NO contesta dentro de {} ms", hosts[i], d.limiteTLS.count());
    }
  }
  return estado->pendientes == 0;
}

void verModulo(Informe& inf, const std::vector<std::string>& rutas) {
  inf.seccion("Ventanas (módulo GTK)");
  const ui::CargaDelModulo carga = ui::cargarModuloGtk(rutas);
  for (const auto& f : carga.fallas) {
    inf.linea("{}: no carga — {}", f.ruta.empty() ? "(sin ruta)" : f.ruta, f.razon);
  }
  if (carga.tabla != nullptr) {
    inf.linea("{}: carga", rutas.at(carga.fallas.size()));
  } else {
    inf.linea("sin este módulo el PIN se pide en la terminal; sin terminal no se puede firmar");
  }
}

}  // namespace

Diagnostico diagnosticar(const DatosDiagnostico& d) {
  Informe inf;
  inf.linea("{} {} — diagnóstico", kProducto, kVersion);
  inf.linea("sistema: {}", plataforma());
  inf.linea("hora local: {}", reloj(d.ahora, false));
  inf.linea("hora UTC:   {}", reloj(d.ahora, true));

  verManejadorDeLinks(inf);

  bool algunoCarga = false;
  std::string errorDeToken;
  std::string colgado;  // the first driver that did not answer
  const std::optional<Elegido> elegido = verDrivers(inf, d, algunoCarga, errorDeToken, colgado);

  Diagnostico out;
  uri::ListaDeHosts lista(d.hostsIncorporados);
  const auto seguir = [&] { return !(d.interrumpido && d.interrumpido()); };
  if (seguir()) verHosts(inf, d, lista);
  if (seguir()) verProxies(inf, d, lista);
  if (seguir() && d.rutasDelModulo) verModulo(inf, *d.rutasDelModulo);
  if (seguir()) out.hilosPendientes = !verServidores(inf, d, lista);
  if (!seguir()) {
    out.interrumpido = true;
    out.razon = "el informe se cortó por una señal";
    inf.linea("");
    inf.linea("RESULTADO: INCOMPLETO: {}", out.razon);
    out.texto = inf.texto();
    return out;
  }

  if (!elegido && !colgado.empty() && errorDeToken.empty()) {
    out.razon = colgado;
  } else if (!algunoCarga) {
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

int diagnostico(const Ajustes& ajustes, const std::function<bool()>& interrumpido) {
  DatosDiagnostico d;
  d.drivers = ajustes.drivers;
  d.hostsIncorporados = ajustes.hostsIncorporados;
  d.archivoHosts = ajustes.archivoHosts;
  d.archivoCA = ajustes.archivoCA;
  d.variablesDeProxy = ajustes.entorno.proxy;
  d.lectorDeProxies = LectorConPlazo(ajustes.lectorDeProxies, kPlazoDelProxy, interrumpido);
  d.ahora = time(nullptr);
#ifndef __APPLE__
  const auto programa = RutaDelEjecutable();
  d.rutasDelModulo = ui::rutasDelModulo(programa ? *programa : "", ajustes.carpetaDeModulos);
#endif
  d.interrumpido = interrumpido;
  const Diagnostico r = diagnosticar(d);
  const std::string ruta = ruta::Unir(ruta::Carpeta(rutaDelLog(ajustes)), kNombreInforme);
  const std::string texto =
      TextoVisible(fmt::format("(este informe queda también en {})", ruta), false) + "\n" + r.texto;

  (void)std::fputs(texto.c_str(), stdout);
  (void)std::fflush(stdout);
  auto f = AbrirArchivoPropio(ruta, Apertura::Reemplazar);
  const bool guardado = f.has_value() && EscribirTodo(f->fd(), texto);
  if (!guardado) {
    const std::string motivo = f ? "no se pudo escribir" : f.error().mensaje();
    (void)std::fputs(TextoVisible(fmt::format("no se pudo guardar el informe en {}: {}\n", ruta,
                                              motivo),
                                  true)
                         .c_str(),
                     stderr);
  } else {
    log::Logf("diagnóstico guardado en {}", ruta);
  }
  const int estado = r.puedeFirmar ? 0 : 1;
  if (r.hilosPendientes) {
    // A server check still runs in its thread: the process ends now, without
    // the exit handlers that would pull the TLS library from under it.
    (void)std::fflush(nullptr);
    std::_Exit(estado);
  }
  return estado;
}

}  // namespace sellomar::app
