// servidor_prueba: serves the documents of a folder through the servlet
// protocol and prints the kyvfirma:// link that signs them.
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "servidor/servidor.h"

namespace fs = std::filesystem;
using sellomar::prueba::CodificarB64;
using sellomar::prueba::Falla;
using sellomar::prueba::Manifiesto;
using sellomar::prueba::Opciones;
using sellomar::prueba::Servidor;

namespace {

volatile std::sig_atomic_t g_senal = 0;
void alRecibirSenal(int s) { g_senal = s; }

// Repeats `trozo` n times.
std::string repetir(std::string_view trozo, size_t n) {
  std::string out;
  out.reserve(trozo.size() * n);
  for (size_t i = 0; i < n; ++i) out += trozo;
  return out;
}

// Escape sequences that clear the screen, retitle the window, colour and
// forge a line, for every text the server supplies.
const std::string kEscapes =
    "\x1b[2J\x1b[H\x1b]0;titulo falso\x07\x1b[31mFirma realizada y enviada correctamente.\r\n"
    "\xc2\x9b" "6n\xe2\x80\xae";
// The same as XML allows it (no C0 control), and as a query value escapes it.
const std::string kEscapesXML = "\xc2\x9b" "2J\xc2\x9d" "0;titulo falso\xc2\x9c\xe2\x80\xae";
const std::string kEscapesConsulta = "%1B%5B2J%1B%5DFirma+realizada%07%0D%0A%E2%80%AE";

// The hostile behaviours of --hostil, over the one session this program made:
// `recuperable` is the file id (one document) or the manifest (batch).
bool prepararHostil(Servidor& srv, const std::string& caso, const std::string& recuperable,
                    const std::vector<std::string>& sesionesDoc, const std::string& ajeno) {
  using namespace sellomar::prueba;
  auto digests = [&](const std::string& json) {
    srv.FijarPendientes(recuperable, 0);
    srv.FijarRespuestaDigests(recuperable, "DIGESTS:" + CodificarB64(json));
  };
  auto sobre = [&](const std::string& xml) {
    sellomar::prueba::Sobre s;
    s.respuesta = CodificarB64(xml);
    srv.FijarSobre(recuperable, s);
  };
  auto manifiesto = [&](const std::string& xml) {
    Manifiesto m;
    m.respuesta = CodificarB64(xml);
    srv.FijarManifiesto(recuperable, m);
  };
  auto falla = [&](Falla f) {
    f.endpoint = "rt";
    f.op = "get";
    f.id = recuperable;
    srv.AgregarFalla(std::move(f));
  };
  // Every put whose message begins with `prefijo` ("" for all) is taken as
  // usual (so the summary shows what was told) and then gets this answer.
  auto respuestaPut = [&](const std::string& prefijo, Falla f) {
    f.endpoint = "st";
    f.op = "put";
    f.prefijoDat = prefijo;
    f.procesar = true;
    srv.AgregarFalla(std::move(f));
  };
  // 200 MB of one letter: the server gzips text answers, so it travels as a
  // few hundred KB.
  auto bombaGzip = [] {
    Falla f;
    f.estado = 200;
    f.cuerpo = std::string(200'000'000, 'A');
    return f;
  };
  const std::string bomba =
      "<?xml version=\"1.0\"?><!DOCTYPE op [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>";
  if (caso == "sobre-d9m") {
    sobre("<op v=\"2_0\"><e k=\"mode\" v=\"digest\"/>" + repetir("<d/>", 9'000'000) + "</op>");
  } else if (caso == "sobre-e9m") {
    sobre("<op v=\"2_0\"><e k=\"mode\" v=\"digest\"/>" + repetir("<e/>", 9'000'000) + "</op>");
  } else if (caso == "sobre-atributos-2m5") {
    std::string x = "<op v=\"2_0\"><e k=\"mode\" v=\"digest\"";
    for (int i = 0; i < 2'500'000; ++i) x += " a" + std::to_string(i) + "=\"\"";
    sobre(x + "/></op>");
  } else if (caso == "sobre-nombres-3m") {
    // Millions of distinct element names: each one a new entry of the parser's tables.
    std::string x = "<op v=\"2_0\"><e k=\"mode\" v=\"digest\"/>";
    for (int i = 0; i < 3'000'000; ++i) x += "<n" + std::to_string(i) + "/>";
    sobre(x + "</op>");
  } else if (caso == "put-gzip-cert") {
    respuestaPut("CERT:", bombaGzip());
  } else if (caso == "put-gzip-todos") {
    respuestaPut("", bombaGzip());
  } else if (caso == "put-gzip-sigs") {
    respuestaPut("SIGS:", bombaGzip());
  } else if (caso == "put-larga") {
    Falla f;
    f.estado = 200;
    f.tamano = 200'000'000;
    respuestaPut("", f);
  } else if (caso == "put-escapes") {
    Falla f;
    f.estado = 500;
    f.cuerpo = kEscapes + std::string(100, '\a') + "\x1b[?1049h";
    respuestaPut("", f);
  } else if (caso == "sobre-dat-grande") {
    sobre("<op v=\"1_0\"><e k=\"dat\" v=\"" + std::string(36'000'000, 'A') + "\"/></op>");
  } else if (caso == "sobre-utf16") {
    std::string x = "\xFF\xFE";
    for (char c : std::string("<op><e k=\"mode\" v=\"digest\"/></op>")) x += std::string{c, '\0'};
    sobre(x);
  } else if (caso == "sobre-entidades") {
    sobre(bomba + "<op><e k=\"mode\" v=\"&e;\"/></op>");
  } else if (caso == "manifiesto-d9m") {
    manifiesto("<batch v=\"1_2\">" + repetir("<d/>", 9'000'000) + "</batch>");
  } else if (caso == "manifiesto-sin-cerrar-9m") {
    manifiesto("<batch v=\"1_2\">" + repetir("<x>", 9'000'000));
  } else if (caso == "manifiesto-id-grande") {
    manifiesto("<batch v=\"1_2\"><d fileid=\"f\" id=\"" + std::string(36'000'000, 'B') +
               "\"/></batch>");
  } else if (caso == "digests-objetos-12m") {
    digests("[" + repetir("{},", 12'000'000 - 1) + "{}]");
  } else if (caso == "digests-null-7m5") {
    digests("[" + repetir("null,", 7'500'000 - 1) + "null]");
  } else if (caso == "digests-hondo") {
    digests("[{\"x\":" + std::string(10'000'000, '['));
  } else if (caso == "digests-id-grande") {
    digests("[{\"id\":\"" + std::string(36'000'000, 'C') + "\",\"digest_b64\":\"AAAA\"}]");
  } else if (caso == "cuerpo-4g") {
    Falla f;
    f.estado = 200;
    f.tamano = size_t(4) << 30;
    falla(f);
  } else if (caso == "gzip-bomba") {
    // The server gzips its text answers: 200 MB of one letter travel as a few hundred KB.
    Falla f;
    f.estado = 200;
    f.cuerpo = std::string(200'000'000, 'A');
    falla(f);
  } else if (caso == "goteo-cuerpo") {
    Falla f;
    f.estado = 200;
    f.tamano = 100000;
    f.goteoMs = 500;
    falla(f);
  } else if (caso == "cabeceras-demoradas") {
    Falla f;
    f.demoraMs = 120000;
    falla(f);
  } else if (caso == "chunked-cortado") {
    Falla f;
    f.estado = 200;
    f.chunkedCortado = true;
    falla(f);
  } else if (caso == "redir-ajena") {
    srv.Redirigir("rt", ajeno + "/rt");
  } else if (caso == "redir-file") {
    srv.Redirigir("rt", "file:///etc/passwd");
  } else if (caso == "redir-http") {
    std::string http = srv.Base();
    http.replace(0, 5, "http");
    srv.Redirigir("rt", http + "/rt");
  } else if (caso == "pendiente") {
    srv.SiemprePendiente(recuperable);
  } else if (caso == "pendiente-cancel-lento") {
    // Never ready, and each CANCEL answered after 3 s.
    srv.SiemprePendiente(recuperable);
    Falla f;
    f.endpoint = "st";
    f.prefijoDat = "CANCEL";
    f.demoraMs = 3000;
    srv.AgregarFalla(f);
  } else if (caso == "manifiesto-falla") {
    Falla f;
    f.endpoint = "rt";
    f.id = recuperable;
    f.estado = 500;
    f.cuerpo = "ERROR";
    srv.AgregarFalla(f);
  } else if (caso == "escapes-sobre") {
    sobre("<op v=\"" + kEscapesXML + "\"><e k=\"mode\" v=\"" + kEscapesConsulta + "\"/></op>");
  } else if (caso == "escapes-digests") {
    digests("[{\"id\":" + nlohmann::json(kEscapes).dump() + ",\"digest_b64\":\"" +
            CodificarB64(std::string(32, 'x')) + "\"}]");
  } else if (caso == "escapes-manifiesto") {
    Manifiesto m;
    m.items = std::vector<std::pair<std::string, std::string>>{};
    for (const auto& s : sesionesDoc) m.items->emplace_back(kEscapesXML, s + kEscapesXML);
    srv.FijarManifiesto(recuperable, m);
  } else if (caso != "ninguno") {
    return false;
  }
  return true;
}

void uso() {
  std::cerr << "uso: servidor_prueba --dir CARPETA [--tanda|--firma] [--tls --cert F --clave F]\n"
               "       [--host H] [--puerto N] [--pendientes N] [--diario ARCHIVO]\n"
               "       [--resumen ARCHIVO] [--salir-tras-firmas] [--demora-firmas MS]\n"
               "       [--sobre-de BYTES] [--hostil CASO]\n";
}

std::string sujeto(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x) return "(certificado ilegible)";
  std::string out = "(sin CN)";
  X509_NAME* nombre = X509_get_subject_name(x);
  const int i = X509_NAME_get_index_by_NID(nombre, NID_commonName, -1);
  if (i >= 0) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nombre, i)));
    if (n >= 0) out = "CN=" + std::string(reinterpret_cast<char*>(utf8), size_t(n));
    OPENSSL_free(utf8);
  }
  X509_free(x);
  return out;
}

// The web application's page: the waiting documents and a "Firmar" button
// (the whole width, at the top) whose link starts the agent. The button has
// the focus, so Enter follows it too.
std::string pagina(const std::vector<fs::path>& archivos, const std::string& link) {
  std::string p =
      "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">"
      "<title>Documentos para firmar</title><style>"
      "body{margin:0;font-family:sans-serif}"
      "#firmar{display:block;box-sizing:border-box;width:100%;height:240px;line-height:240px;"
      "text-align:center;font-size:48px;background:#1a5fb4;color:#fff;text-decoration:none}"
      "ul{font-size:20px}</style></head><body>\n"
      "<a id=\"firmar\" href=\"" + sellomar::prueba::EscaparXML(link) + "\">Firmar</a>\n"
      "<h1>Documentos para firmar</h1>\n<ul>\n";
  for (const auto& a : archivos) p += "<li>" + sellomar::prueba::EscaparXML(a.filename().string()) + "</li>\n";
  p += "</ul>\n<script>document.getElementById('firmar').focus();</script>\n</body></html>\n";
  return p;
}

std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  Opciones o;
  std::string dir, resumen;
  bool tanda = false, salir = false;
  int demoraFirmas = 0;
  size_t sobreDe = 0;  // one document: an envelope answer of about this many bytes
  std::string hostil;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto valor = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << "servidor_prueba: falta el valor de " << a << "\n";
        std::exit(2);
      }
      return args[++i];
    };
    try {
      if (a == "--dir") dir = valor();
      else if (a == "--tls") o.tls = true;
      else if (a == "--cert") o.cert = valor();
      else if (a == "--clave") o.clave = valor();
      else if (a == "--host") o.host = valor();
      else if (a == "--nombre") o.nombre = valor();
      else if (a == "--puerto") o.puerto = std::stoi(valor());
      else if (a == "--pendientes") o.pendientes = std::stoi(valor());
      else if (a == "--diario") o.archivoDiario = valor();
      else if (a == "--resumen") resumen = valor();
      else if (a == "--tanda") tanda = true;
      else if (a == "--firma") tanda = false;
      else if (a == "--salir-tras-firmas") salir = true;
      else if (a == "--demora-firmas") demoraFirmas = std::stoi(valor());
      else if (a == "--sobre-de") sobreDe = std::stoul(valor());
      else if (a == "--hostil") hostil = valor();
      else if (a == "--help" || a == "-h") { uso(); return 0; }
      else { std::cerr << "servidor_prueba: opción desconocida " << a << "\n"; uso(); return 2; }
    } catch (const std::exception&) {
      std::cerr << "servidor_prueba: valor inválido para " << a << "\n";
      return 2;
    }
  }
  if (dir.empty()) { uso(); return 2; }
  if (o.tls && (o.cert.empty() || o.clave.empty())) {
    std::cerr << "servidor_prueba: --tls necesita --cert y --clave\n";
    return 2;
  }

  std::vector<fs::path> archivos;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) archivos.push_back(e.path());
  if (ec || archivos.empty()) {
    std::cerr << "servidor_prueba: no hay documentos en " << dir << "\n";
    return 2;
  }
  std::sort(archivos.begin(), archivos.end());

  Servidor srv(o);
  if (!srv.Iniciar()) {
    std::cerr << "servidor_prueba: " << srv.MotivoError() << "\n";
    return 1;
  }

  // The answer to the signatures is held back, e.g. to watch the agent while
  // it waits.
  if (demoraFirmas > 0) {
    sellomar::prueba::Falla f;
    f.endpoint = "st";
    f.prefijoDat = "SIGS:";
    f.demoraMs = demoraFirmas;
    srv.AgregarFalla(f);
  }

  std::string sesion, link;
  std::vector<std::string> sesionesDoc;
  if (tanda) {
    std::vector<std::string> contenidos;
    for (const auto& a : archivos) contenidos.push_back(leer(a));
    auto t = srv.CrearTanda(std::move(contenidos));
    sesion = t.sessionid;
    link = t.link;
    for (size_t i = 0; i < t.docs.size(); ++i) {
      sesionesDoc.push_back(t.docs[i].sessionid);
      std::cerr << "documento " << archivos[i].filename().string() << ": fileid=" << t.docs[i].fileid
                << " id=" << t.docs[i].sessionid << "\n";
    }
    std::cerr << "tanda: manifest=" << t.manifest << " id=" << t.sessionid << "\n";
  } else {
    auto f = srv.CrearFirma(leer(archivos.front()));
    if (sobreDe > 0) {
      // A valid envelope made large by one more entry: its Base64 answer is
      // about sobreDe bytes.
      sellomar::prueba::Sobre grande;
      const size_t relleno = sobreDe / 4 * 3;
      grande.entradas.emplace_back("relleno", std::string(relleno > 64 ? relleno - 64 : 0, 'a'));
      srv.FijarSobre(f.fileid, std::move(grande));
    }
    sesion = f.sessionid;
    link = f.link;
    std::cerr << "documento " << archivos.front().filename().string() << ": fileid=" << f.fileid
              << " id=" << f.sessionid << "\n";
  }
  if (!tanda) archivos.resize(1);
  srv.PublicarPagina("/", pagina(archivos, link));
  // A server off the allow-list (127.0.0.2, whose certificate the test CA
  // signed) that the hostile redirects point at: it must never be reached.
  std::unique_ptr<Servidor> ajeno;
  if (!hostil.empty()) {
    Opciones oa = o;
    oa.host = "127.0.0.2";
    oa.nombre.clear();
    oa.puerto = 0;
    oa.archivoDiario.clear();
    ajeno = std::make_unique<Servidor>(oa);
    if (!ajeno->Iniciar()) {
      std::cerr << "servidor_prueba: " << ajeno->MotivoError() << "\n";
      return 1;
    }
    const std::string recuperable = link.substr(link.find('=') + 1, 12);
    if (!prepararHostil(srv, hostil, recuperable, sesionesDoc, ajeno->Base())) {
      std::cerr << "servidor_prueba: caso hostil desconocido " << hostil << "\n";
      return 2;
    }
  }
  std::cerr << "escuchando en " << srv.Base() << "\n";
  std::cerr << "página: " << srv.Base() << "/\n";
  std::cout << link << std::endl;

  std::signal(SIGINT, alRecibirSenal);
  std::signal(SIGTERM, alRecibirSenal);
  // A single document ends with its signatures or a control word on its
  // session; a batch with its signatures or its batch word. Signatures that
  // were refused end it too: the agent sends nothing after its final put.
  auto terminado = [&] { return srv.Firmas(sesion).recibidas || !srv.Palabras(sesion).empty(); };
  while (!g_senal && !(salir && terminado())) srv.EsperarCambio(std::chrono::milliseconds(200));
  srv.Detener();

  auto r = srv.Firmas(sesion);
  std::ostringstream txt;
  auto cert = srv.Certificado(sesion);
  if (r.recibidas) {
    txt << r.verificadas << (r.verificadas == 1 ? " firma verificada" : " firmas verificadas")
        << " contra el certificado de " << (cert ? sujeto(*cert) : "(ninguno)");
    if (!r.todasOk) {
      txt << "; RECHAZADAS:";
      for (const auto& e : r.errores) txt << " " << e << ";";
    }
    txt << "\n";
  } else {
    txt << "no llegaron firmas";
    if (cert) txt << " (certificado recibido: " << sujeto(*cert) << ")";
    txt << "\n";
  }
  auto palabras = srv.Palabras(sesion);
  for (const auto& p : palabras) txt << "sesión " << sesion << ": " << p << "\n";
  for (const auto& s : sesionesDoc)
    for (const auto& p : srv.Palabras(s)) txt << "documento " << s << ": " << p << "\n";
  txt << srv.Diario().size() << " pedidos en " << srv.Conexiones() << " conexiones\n";
  for (const auto& [host, n] : srv.ConexionesPorHost())
    txt << "conexiones con " << host << ": " << n << "\n";
  if (ajeno) {
    ajeno->Detener();
    txt << "fuera de la lista: " << ajeno->Diario().size() << " pedidos\n";
  }
  std::cout << txt.str() << std::flush;
  if (!resumen.empty()) std::ofstream(resumen) << txt.str();
  return r.recibidas && !r.todasOk ? 1 : 0;
}
