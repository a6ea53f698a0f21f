/*
 * Drives two command-line tools and OpenSSL to give tests a working PKCS#11 token. Keys and
 * self-signed certificates are built in memory, written to a short-lived file in the store's
 * folder, and loaded by a child process running softhsm2-util or pkcs11-tool. The children find
 * the store through SOFTHSM2_CONF, which the TokenPrueba constructor sets for the whole process,
 * so a token must exist before anything is imported. Set-up errors end in an exception that
 * carries OpenSSL's message or the tool's output, while VerificaFirma reports a bad signature or
 * certificate as false.
 */
#include "apoyo/token_prueba.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace sellomar::prueba {
namespace {

// Takes the oldest entry of OpenSSL's error queue for the message and drops the rest, so that a
// later failure does not report an error left over from this one. With an empty queue, as after a
// failed pipe, the message is just the prefix and `que`.
[[noreturn]] void Falla(const std::string& que) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string detalle;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    detalle = std::string(": ") + buf;
  }
  throw std::runtime_error("token de prueba: " + que + detalle);
}

// Runs a program (no shell), standard input from /dev/null; throws with its
// combined output when it does not end with status 0.
void Ejecutar(const std::vector<std::string>& args) {
  int tubo[2];
  if (pipe(tubo) != 0) Falla("pipe");
  // The child sends both output streams into the pipe and becomes the tool; the parent collects
  // the text until end of file and only then asks for the exit status.
  pid_t pid = fork();
  if (pid < 0) Falla("fork");
  if (pid == 0) {
    int nulo = open("/dev/null", O_RDONLY);
    if (nulo >= 0) dup2(nulo, STDIN_FILENO);
    dup2(tubo[1], STDOUT_FILENO);
    dup2(tubo[1], STDERR_FILENO);
    close(tubo[0]);
    close(tubo[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execvp needs the argument array to end in a null pointer.
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stream buffers inherited
    // from the parent, and the status 127 makes the parent throw.
    _exit(127);
  }
  // The parent's write end has to go before reading: while it stays open, read would never see end
  // of file.
  close(tubo[1]);
  std::string salida;
  char buf[4096];
  ssize_t n;
  while ((n = read(tubo[0], buf, sizeof buf)) > 0) salida.append(buf, static_cast<size_t>(n));
  close(tubo[0]);
  int estado = 0;
  // Waiting comes after the pipe is drained, because a tool with more output than the pipe holds
  // would block on writing and never exit.
  waitpid(pid, &estado, 0);
  if (!WIFEXITED(estado) || WEXITSTATUS(estado) != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += a + " ";
    throw std::runtime_error("token de prueba: falló " + cmd + "\n" + salida);
  }
}

void Escribir(const std::string& ruta, const std::string& contenido) {
  std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
  f << contenido;
  // A failed open leaves the stream in a failed state, so this one test after the write covers it
  // too.
  if (!f) Falla("no se pudo escribir " + ruta);
}

// Runs `args`, plus "--id idHex" when an id is given, with `contenido` in the
// file `ruta` for the length of the run; the file goes on every way out.
void EjecutarConArchivo(const std::string& ruta, const std::string& contenido,
                        std::vector<std::string> args, const std::string& idHex) {
  Escribir(ruta, contenido);
  if (!idHex.empty()) {
    // `args` is a by-value copy, so the caller's list does not change. With "01" the command ends
    // in "--id 01"; with an empty id the option is left out altogether.
    args.push_back("--id");
    args.push_back(idHex);
  }
  try {
    Ejecutar(args);
  } catch (...) {
    std::filesystem::remove(ruta);
    throw;
  }
  std::filesystem::remove(ruta);
}

// These deleters let unique_ptr free the OpenSSL objects when Falla throws halfway through or a
// check returns early.
struct LiberarX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct LiberarCtx {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

std::string ModuloSoftHSM() { return SELLOMAR_SOFTHSM_MODULE; }

// ---- Keys and certificates --------------------------------------------------

ClavePrueba::ClavePrueba(EVP_PKEY* k) : k_(k, EVP_PKEY_free) {}

ClavePrueba ClavePrueba::RSA(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (k == nullptr) Falla("no se pudo generar la clave RSA");
  return ClavePrueba(k);
}

// Certificates made with this key are the non-RSA case: VerificaFirma answers false for them
// whatever the signature.
ClavePrueba ClavePrueba::EC() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) Falla("no se pudo generar la clave EC");
  return ClavePrueba(k);
}

Bytes ClavePrueba::Modulo() const {
  if (EVP_PKEY_get_base_id(k_.get()) != EVP_PKEY_RSA) return {};
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(k_.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) Falla("módulo RSA");
  // BN_num_bytes counts significant bytes only, so a 2048-bit modulus gives exactly 256. OpenSSL
  // allocated `n` because it was passed in null, hence the BN_free below.
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

std::string ClavePrueba::PKCS8PEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PrivateKey(b, k_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(b);
    Falla("PEM de la clave");
  }
  char* datos = nullptr;
  long n = BIO_get_mem_data(b, &datos);
  // `datos` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  std::string pem(datos, static_cast<size_t>(n));
  BIO_free(b);
  return pem;
}

Bytes ClavePrueba::DER() const {
  // The first call, with no buffer, only measures. The second writes through `p` and advances it,
  // which is why a separate pointer is passed and `der` keeps its start.
  int n = i2d_PrivateKey(k_.get(), nullptr);
  if (n <= 0) Falla("DER de la clave");
  Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_PrivateKey(k_.get(), &p);
  return der;
}

// Fills the certificate in dependency order: the subject is completed before it is copied as
// issuer, the public key and extensions follow, and the signature comes last because it covers
// everything before it.
Bytes HacerCertificado(const ClavePrueba& clave, const DatosCert& d) {
  std::unique_ptr<X509, LiberarX509> x(X509_new());
  if (!x) Falla("X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), d.serie);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), d.desde) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), d.hasta)) {
    Falla("fechas del certificado");
  }
  // This is the certificate's own name object, not a copy, so the entries added below land
  // directly in the subject.
  X509_NAME* nombre = X509_get_subject_name(x.get());
  auto agregar = [&](const char* campo, const std::string& valor) {
    if (valor.empty()) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(valor.c_str());
    if (X509_NAME_add_entry_by_txt(nombre, campo, MBSTRING_UTF8, bytes, -1, -1, 0)) return;
    // A text the attribute's usual string type cannot hold (control bytes in
    // a serialNumber, say) goes in as a UTF8String, byte for byte.
    ERR_clear_error();
    if (!X509_NAME_add_entry_by_txt(nombre, campo, V_ASN1_UTF8STRING, bytes, -1, -1, 0)) {
      Falla(std::string("nombre ") + campo);
    }
  };
  agregar("C", "AR");
  agregar("CN", d.cn);
  agregar("serialNumber", d.serialNumber);
  X509_set_issuer_name(x.get(), nombre);
  X509_set_pubkey(x.get(), clave.pkey());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate here, since it signs itself.
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* bc =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, d.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (bc == nullptr) Falla("basicConstraints");
  // X509_add_ext stores a copy, so the extension is freed here; the two blocks below follow the
  // same pattern.
  X509_add_ext(x.get(), bc, -1);
  X509_EXTENSION_free(bc);
  // An explicit usage wins over the `ca` default. For example, `ca` true with an empty text gives
  // "keyCertSign,cRLSign", while "-" passes through and skips the extension below.
  const std::string uso =
      !d.usoDeClave.empty() ? d.usoDeClave : d.ca ? "keyCertSign,cRLSign" : "digitalSignature,nonRepudiation";
  if (uso != "-") {
    X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, uso.c_str());
    if (ku == nullptr) Falla("keyUsage");
    X509_add_ext(x.get(), ku, -1);
    X509_EXTENSION_free(ku);
  }
  if (!d.usoExtendido.empty()) {
    X509_EXTENSION* eku = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, d.usoExtendido.c_str());
    if (eku == nullptr) Falla("extendedKeyUsage");
    X509_add_ext(x.get(), eku, -1);
    X509_EXTENSION_free(eku);
  }

  if (X509_sign(x.get(), clave.pkey(), EVP_sha256()) <= 0) Falla("firma del certificado");
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) Falla("DER del certificado");
  Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

// ---- Token store --------------------------------------------------------------

TokenPrueba::TokenPrueba(std::string etiqueta, bool inicializar, std::string pin)
    : etiqueta_(std::move(etiqueta)), pin_(std::move(pin)) {
  std::string plantilla = (std::filesystem::temp_directory_path() / "sellomar-token-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so `plantilla` holds the real folder name afterwards.
  if (mkdtemp(plantilla.data()) == nullptr) Falla("mkdtemp");
  carpeta_ = plantilla;
  std::filesystem::create_directory(carpeta_ + "/tokens");
  // The configuration has to be on disk and the variable set before softhsm2-util runs, because
  // the child inherits the environment and reads its store location from there.
  Escribir(Conf(), "directories.tokendir = " + carpeta_ + "/tokens\n"
                   "objectstore.backend = file\n"
                   "log.level = ERROR\n"
                   "slots.removable = false\n");
  if (const char* antes = std::getenv("SOFTHSM2_CONF")) {
    habiaConf_ = true;
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    confAnterior_ = antes;
  }
  setenv("SOFTHSM2_CONF", Conf().c_str(), 1);
  if (inicializar) {
    Ejecutar({"softhsm2-util", "--init-token", "--free", "--label", etiqueta_, "--so-pin", kSOPINPrueba,
              "--pin", pin_});
  }
}

// Puts back what the constructor found, telling an unset variable from an empty one through
// `habiaConf_`. Stores that overlap in time must be destroyed in reverse order of creation, or the
// variable ends up naming a folder already removed.
TokenPrueba::~TokenPrueba() {
  if (habiaConf_) {
    setenv("SOFTHSM2_CONF", confAnterior_.c_str(), 1);
  } else {
    unsetenv("SOFTHSM2_CONF");
  }
  std::error_code ec;
  // The error_code overload reports a failed removal through `ec` instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(carpeta_, ec);
}

// Leaves `etiqueta_` as it was, so imports keep going to the earlier token until `Usar` is called.
void TokenPrueba::InicializarOtro(const std::string& etiqueta) {
  Ejecutar({"softhsm2-util", "--init-token", "--free", "--label", etiqueta, "--so-pin", kSOPINPrueba,
            "--pin", pin_});
}

void TokenPrueba::ImportarClave(const ClavePrueba& clave, const std::string& idHex, const std::string& etiqueta) {
  const std::string ruta = carpeta_ + "/clave.pem";
  EjecutarConArchivo(ruta, clave.PKCS8PEM(),
                     {"softhsm2-util", "--import", ruta, "--token", etiqueta_, "--label", etiqueta,
                      "--pin", pin_},
                     idHex);
}

void TokenPrueba::ImportarClavePINEnCadaFirma(const ClavePrueba& clave, const std::string& idHex,
                                              const std::string& etiqueta) {
  // This route hands pkcs11-tool the DER form, unlike ImportarClave, which gives softhsm2-util a
  // PEM.
  const std::string ruta = carpeta_ + "/clave.der";
  EjecutarConArchivo(ruta, TextoDe(clave.DER()),
                     {"pkcs11-tool", "--module", ModuloSoftHSM(), "--token-label", etiqueta_,
                      "--login", "--pin", pin_, "--write-object", ruta, "--type", "privkey",
                      "--label", etiqueta, "--usage-sign", "--always-auth"},
                     idHex);
}

void TokenPrueba::ImportarCertificado(const Bytes& der, const std::string& idHex, const std::string& etiqueta) {
  const std::string ruta = carpeta_ + "/cert.der";
  EjecutarConArchivo(ruta, TextoDe(der),
                     {"pkcs11-tool", "--module", ModuloSoftHSM(), "--token-label", etiqueta_,
                      "--login", "--pin", pin_, "--write-object", ruta, "--type", "cert",
                      "--label", etiqueta},
                     idHex);
}

// The token comes first because its constructor sets the environment the imports depend on. The
// key and the certificate share the id "01", which is how PKCS#11 users match one to the other.
TokenPorDefecto CrearTokenPorDefecto(bool pinEnCadaFirma) {
  TokenPorDefecto t;
  t.token = std::make_unique<TokenPrueba>(kEtiquetaPrueba);
  ClavePrueba clave = ClavePrueba::RSA(2048);
  t.certDER = HacerCertificado(clave, DatosCert{});
  if (pinEnCadaFirma) {
    t.token->ImportarClavePINEnCadaFirma(clave, "01");
  } else {
    t.token->ImportarClave(clave, "01");
  }
  t.token->ImportarCertificado(t.certDER, "01");
  return t;
}

// ---- Checks -------------------------------------------------------------------

bool VerificaFirma(const Bytes& certDER, const Bytes& digest32, const Bytes& firma) {
  const unsigned char* p = certDER.data();
  std::unique_ptr<X509, LiberarX509> x(d2i_X509(nullptr, &p, static_cast<long>(certDER.size())));
  if (!x) {
    // Clearing the queue keeps an expected parse failure out of the message of a later Falla.
    ERR_clear_error();
    return false;
  }
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_PKEY_CTX, LiberarCtx> ctx(EVP_PKEY_CTX_new(pub, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx.get(), firma.data(), firma.size(), digest32.data(), digest32.size()) == 1;
  ERR_clear_error();
  return ok;
}

Bytes SHA256De(const std::string& texto) {
  Bytes d(32);
  unsigned int n = 0;
  EVP_Digest(texto.data(), texto.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

}  // namespace sellomar::prueba
