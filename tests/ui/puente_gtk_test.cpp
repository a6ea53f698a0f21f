// The Linux bridge's GTK dialogs on a virtual display (Xvfb), played with
// xdotool as a person would: find the window by its title, type, press keys,
// close it. What each window showed is read from its widgets by the driver
// program (conductor_gtk), which prints one fact per line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/proceso.h"

extern char** environ;

namespace {

using sellomar::prueba::Ejecutar;
using sellomar::prueba::SalidaProceso;

constexpr const char* kConductor = SELLOMAR_CONDUCTOR_GTK;
constexpr const char* kCerrarVentana = SELLOMAR_CERRAR_VENTANA;
const std::string kCapturas = SELLOMAR_CAPTURAS_DIR;

constexpr const char* kTituloPIN = "Sellomar — Firma digital con token físico";
// The dialog text the driver hands over, as it prints it (line breaks as \n).
constexpr const char* kTextoPIN =
    "TOKEN DETECTADO\\nToken de Prueba  ·  Fabricante\\nCUIL: 20123456789\\n\\nLAS FIRMAS VAN A "
    "ESTE SERVIDOR\\nfirmador.nube.example\\nSi no lo reconocés, no pongas el PIN: cancelá y "
    "avisá a sistemas.";

// The full path of a program found in PATH; empty when it is not there.
std::string Programa(const std::string& nombre) {
  const char* path = std::getenv("PATH");
  std::string resto = path != nullptr ? path : "/usr/bin:/bin";
  while (!resto.empty()) {
    const size_t dos = resto.find(':');
    const std::string dir = resto.substr(0, dos);
    resto = dos == std::string::npos ? "" : resto.substr(dos + 1);
    const std::string ruta = dir + "/" + nombre;
    if (access(ruta.c_str(), X_OK) == 0) return ruta;
  }
  return {};
}

std::vector<char*> Punteros(std::vector<std::string>& textos) {
  std::vector<char*> p;
  for (auto& t : textos) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// The environment with `cambios` applied; an empty value removes a variable.
std::vector<std::string> Entorno(const std::map<std::string, std::string>& cambios) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const size_t igual = kv.find('=');
    if (igual != std::string::npos) vars[kv.substr(0, igual)] = kv.substr(igual + 1);
  }
  for (const auto& [k, v] : cambios) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> r;
  for (const auto& [k, v] : vars) r.push_back(k + "=" + v);
  return r;
}

// The driver as a child without a controlling terminal: its standard input
// is ours to write, its output is read line by line.
class Conductor {
 public:
  Conductor(std::vector<std::string> args, const std::map<std::string, std::string>& cambios) {
    int entrada[2], salida[2];
    if (pipe2(entrada, O_CLOEXEC) != 0 || pipe2(salida, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), kConductor);
    std::vector<std::string> entorno = Entorno(cambios);
    std::vector<char*> argv = Punteros(args), envp = Punteros(entorno);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      dup2(entrada[0], STDIN_FILENO);
      dup2(salida[1], STDOUT_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(entrada[0]);
    close(salida[1]);
    escribir_ = entrada[1];
    leer_ = salida[0];
  }
  Conductor(const Conductor&) = delete;
  Conductor& operator=(const Conductor&) = delete;
  ~Conductor() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (escribir_ >= 0) close(escribir_);
    if (leer_ >= 0) close(leer_);
  }

  // The rest of the next line that starts with `prefijo`; nothing when the
  // driver ends or `segundos` pass first.
  std::optional<std::string> Linea(const std::string& prefijo, int segundos = 20) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(segundos);
    for (;;) {
      while (visto_ < lineas_.size()) {
        const std::string& l = lineas_[visto_++];
        if (l.starts_with(prefijo)) return l.substr(prefijo.size());
      }
      if (std::chrono::steady_clock::now() > fin || !Leer(100)) return std::nullopt;
    }
  }

  void Senal(int senal) {
    if (pid_ > 0) kill(pid_, senal);
  }

  void Escribir(const std::string& linea) {
    const std::string l = linea + "\n";
    (void)!write(escribir_, l.data(), l.size());
  }

  // Waits for the driver to end; its exit status, or -1 after 300 s (killed):
  // far above what a loaded machine needs, the driver's end ends the wait.
  int Terminar() {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < fin) {
      if (!Leer(50)) usleep(5000);
      int estado = 0;
      if (waitpid(pid_, &estado, WNOHANG) == pid_) {
        pid_ = -1;
        while (Leer(0)) {
        }
        return WIFEXITED(estado) ? WEXITSTATUS(estado) : -1;
      }
    }
    return -1;
  }

  // Everything printed so far, for failure messages.
  std::string Todo() const {
    std::string t;
    for (const auto& l : lineas_) t += l + "\n";
    return t + parcial_;
  }

  // The facts printed about the window described last among the lines already
  // waited for (not those read ahead), "ventana=" to "fin_ventana".
  std::vector<std::string> UltimaVentana() const {
    std::vector<std::string> r;
    for (size_t i = visto_; i-- > 0;) {
      if (lineas_[i].starts_with("ventana=")) {
        for (size_t j = i; j < lineas_.size() && lineas_[j] != "fin_ventana"; ++j) {
          r.push_back(lineas_[j]);
        }
        break;
      }
    }
    return r;
  }

  // The xdotool arguments that click the button labelled `boton` in the
  // window described last.
  std::vector<std::string> Clic(const std::string& ventana, const std::string& boton) const {
    for (const auto& h : UltimaVentana()) {
      if (!h.starts_with("clic " + boton + "=")) continue;
      const std::string xy = h.substr(h.find('=') + 1);
      const std::string x = xy.substr(0, xy.find(' ')), y = xy.substr(xy.find(' ') + 1);
      return {"mousemove", "--window", ventana, x, y, "click", "1"};
    }
    ADD_FAILURE() << "no hay botón " << boton << "\n" << Todo();
    return {"version"};
  }

 private:
  // False once the driver's output is closed, or after `ms` without anything.
  bool Leer(int ms) {
    pollfd p{leer_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return ms > 0 && (p.revents & POLLHUP) == 0;
    char buf[4096];
    const ssize_t n = read(leer_, buf, sizeof buf);
    if (n <= 0) return false;
    parcial_.append(buf, static_cast<size_t>(n));
    for (size_t salto; (salto = parcial_.find('\n')) != std::string::npos;) {
      lineas_.push_back(parcial_.substr(0, salto));
      parcial_.erase(0, salto + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int escribir_ = -1;
  int leer_ = -1;
  std::vector<std::string> lineas_;
  size_t visto_ = 0;
  std::string parcial_;
};

bool Contiene(const std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v) {
    if (x == s) return true;
  }
  return false;
}

class PuenteGtk : public testing::Test {
 protected:
  // One virtual display for the whole suite, on a display number Xvfb picks.
  // It never starts over (-noreset): by default it does whenever its last
  // client leaves, and a driver connecting meanwhile would find no display.
  static void SetUpTestSuite() {
    int tubo[2];
    ASSERT_EQ(pipe(tubo), 0);
    std::vector<std::string> args = {Programa("Xvfb"), "-displayfd", std::to_string(tubo[1]),
                                     "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                     "-noreset"};
    std::vector<char*> argv = Punteros(args);
    xvfb_ = fork();
    if (xvfb_ == 0) {
      close(tubo[0]);
      const int nulo = open("/dev/null", O_RDWR);
      dup2(nulo, STDOUT_FILENO);
      dup2(nulo, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(tubo[1]);
    std::string numero;
    pollfd p{tubo[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) > 0 && read(tubo[0], &c, 1) == 1 && c != '\n') numero += c;
    close(tubo[0]);
    ASSERT_FALSE(numero.empty()) << "Xvfb no dio su número de pantalla";
    pantalla_ = ":" + numero;
    std::filesystem::create_directories(kCapturas);
  }

  static void TearDownTestSuite() {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
      xvfb_ = -1;
    }
  }

  // The driver's environment: our display, no accessibility bus, the
  // terminal not forced.
  static std::map<std::string, std::string> EnPantalla() {
    return {{"DISPLAY", pantalla_}, {"NO_AT_BRIDGE", "1"}, {"SELLOMAR_TERMINAL", ""},
            {"WAYLAND_DISPLAY", ""}};
  }

  static SalidaProceso X(std::vector<std::string> args, int limite = 20) {
    args.insert(args.begin(), Programa("xdotool"));
    return Ejecutar(args, EnPantalla(), limite);
  }

  // The visible window whose title matches `nombre`, with the keyboard focus.
  static std::string Ventana(const std::string& nombre) {
    const SalidaProceso s = X({"search", "--sync", "--onlyvisible", "--name", nombre});
    std::string id = s.out.substr(0, s.out.find('\n'));
    EXPECT_FALSE(id.empty()) << "no apareció la ventana " << nombre << ": " << s.err;
    if (!id.empty()) X({"windowfocus", "--sync", id});
    return id;
  }

  static void Capturar(const std::string& ventana, const std::string& archivo) {
    const std::string import = Programa("import");
    if (import.empty()) return;
    Ejecutar({import, "-display", pantalla_, "-window", ventana, kCapturas + "/" + archivo},
             EnPantalla());
  }

  static pid_t xvfb_;
  static std::string pantalla_;
};

pid_t PuenteGtk::xvfb_ = -1;
std::string PuenteGtk::pantalla_;

TEST_F(PuenteGtk, DialogoDelPINMuestraSusTextosYDevuelveLoTecleado) {
  Conductor c({"pin"}, EnPantalla());
  const std::string v = Ventana("Firma digital");
  ASSERT_TRUE(c.Linea("fin_ventana")) << c.Todo();
  const auto vista = c.UltimaVentana();
  for (const auto& hecho :
       {std::string("ventana=") + kTituloPIN, std::string("etiqueta=") + kTextoPIN +
        " editable=0 envuelve=1",
        std::string("entrada visible=0 activa_defecto=1 pista=PIN del token"),
        std::string("boton=Cancelar"), std::string("boton=Firmar"), std::string("defecto=Firmar"),
        std::string("modal=1 urgente=1 cerrable=1"), std::string("centrada=1")}) {
    EXPECT_TRUE(Contiene(vista, hecho)) << hecho << "\n" << c.Todo();
  }
  Capturar("root", "pantalla-pin.png");
  Capturar(v, "dialogo-pin.png");

  X({"type", "--delay", "20", "2718 ñ"});
  X({"key", "Return"});
  EXPECT_EQ(c.Linea("restantes="), "0") << c.Todo();
  EXPECT_EQ(c.Linea("resultado="), "pin:2718 ñ") << c.Todo();
  EXPECT_EQ(c.Terminar(), 0);
}

TEST_F(PuenteGtk, CancelarCerrarYRespuestaVacia) {
  struct Caso {
    const char* nombre;
    std::function<void(Conductor& c, const std::string& ventana)> accion;
    const char* resultado;
  };
  const Caso casos[] = {
      {"Escape", [](Conductor&, const std::string&) { X({"key", "Escape"}); }, "nulo"},
      {"la ventana se cierra",
       [](Conductor&, const std::string& v) { Ejecutar({kCerrarVentana, v}, EnPantalla()); },
       "nulo"},
      {"clic en Cancelar tras escribir",
       [](Conductor& c, const std::string& v) {
         X({"type", "4321"});
         X(c.Clic(v, "Cancelar"));
       },
       "nulo"},
      {"Enter sin escribir", [](Conductor&, const std::string&) { X({"key", "Return"}); }, "pin:"},
      {"clic en Firmar tras escribir",
       [](Conductor& c, const std::string& v) {
         X({"type", "4321"});
         X(c.Clic(v, "Firmar"));
       },
       "pin:4321"},
  };
  for (const auto& caso : casos) {
    Conductor c({"pin"}, EnPantalla());
    const std::string v = Ventana("Firma digital");
    ASSERT_TRUE(c.Linea("fin_ventana")) << caso.nombre << c.Todo();
    caso.accion(c, v);
    EXPECT_EQ(c.Linea("restantes="), "0") << caso.nombre << c.Todo();
    EXPECT_EQ(c.Linea("resultado="), caso.resultado) << caso.nombre << c.Todo();
    EXPECT_EQ(c.Terminar(), 0) << caso.nombre;
  }
}

TEST_F(PuenteGtk, AvisosConUnSoloBotonSeCierranConEnter) {
  struct Caso {
    const char* tipo;
    const char* titulo;
    const char* texto;
  };
  const Caso casos[] = {
      {"info", "Sellomar", "Sellomar 1.8.0 está instalado y listo."},
      {"error", "Error al firmar", "no se encontró ningún token conectado"},
  };
  for (const auto& caso : casos) {
    Conductor c({"aviso", caso.tipo}, EnPantalla());
    const std::string v = Ventana(std::string("^") + caso.titulo + "$");
    ASSERT_TRUE(c.Linea("fin_ventana")) << c.Todo();
    const auto vista = c.UltimaVentana();
    for (const auto& hecho :
         {std::string("ventana=") + caso.titulo, std::string("estilo=") + caso.tipo,
          std::string("etiqueta=") + caso.titulo + " editable=0 envuelve=1",
          std::string("etiqueta=") + caso.texto + " editable=0 envuelve=1",
          std::string("boton=Aceptar"), std::string("defecto=Aceptar"),
          std::string("modal=1 urgente=1 cerrable=1")}) {
      EXPECT_TRUE(Contiene(vista, hecho)) << hecho << "\n" << c.Todo();
    }
    size_t botones = 0;
    for (const auto& h : vista) botones += h.starts_with("boton=") ? 1 : 0;
    EXPECT_EQ(botones, 1u) << c.Todo();
    X({"key", "Return"});
    EXPECT_EQ(c.Linea("restantes="), "0") << c.Todo();
    EXPECT_EQ(c.Linea("resultado="), "aviso") << c.Todo();
    EXPECT_EQ(c.Terminar(), 0);
  }
}

TEST_F(PuenteGtk, ProgresoDeDosTandasSinBotonYSinVentanaAlFinal) {
  Conductor c({"progreso"}, EnPantalla());
  for (const long n : {5L, 3L}) {
    for (long k = 1; k <= n; ++k) {
      ASSERT_TRUE(c.Linea("fin_ventana")) << c.Todo();
      const auto vista = c.UltimaVentana();
      char barra[32];
      std::snprintf(barra, sizeof barra, "barra=%.2f",
                    static_cast<double>(k - 1) / static_cast<double>(n));
      const std::string texto =
          "etiqueta=Firmando " + std::to_string(k) + " de " + std::to_string(n) + "…";
      EXPECT_TRUE(Contiene(vista, "ventana=Sellomar — Firma en tanda")) << c.Todo();
      EXPECT_TRUE(Contiene(vista, texto + " editable=0 envuelve=1")) << texto << c.Todo();
      EXPECT_TRUE(Contiene(vista, barra)) << barra << c.Todo();
      EXPECT_TRUE(Contiene(vista, "modal=0 urgente=1 cerrable=0")) << c.Todo();
      for (const auto& h : vista) EXPECT_FALSE(h.starts_with("boton=")) << h;
      if (k == 3) {
        ASSERT_TRUE(c.Linea("pausa")) << c.Todo();
        if (n == 5) Capturar(Ventana("Firma en tanda"), "progreso.png");
        c.Escribir("sigue");
      }
    }
    EXPECT_EQ(c.Linea("visibles="), "0") << c.Todo();
  }
  ASSERT_TRUE(c.Linea("pausa")) << c.Todo();
  // Seen from outside too: no window of the batch is left on the screen.
  const SalidaProceso s = X({"search", "--onlyvisible", "--name", "Firma en tanda"});
  EXPECT_EQ(s.out, "");
  c.Escribir("sigue");
  EXPECT_EQ(c.Linea("resultado="), "progreso") << c.Todo();
  EXPECT_EQ(c.Terminar(), 0);
}

TEST_F(PuenteGtk, EsperaDeLaLectoraTerminaSolaOSeCancela) {
  {
    Conductor c({"lectora"}, EnPantalla());
    Ventana("Lectora con teclado");
    ASSERT_TRUE(c.Linea("fin_ventana")) << c.Todo();
    const auto vista = c.UltimaVentana();
    EXPECT_TRUE(Contiene(
        vista, "etiqueta=Escribí el PIN en el teclado de la lectora. editable=0 envuelve=1"))
        << c.Todo();
    EXPECT_TRUE(Contiene(vista, "boton=Cancelar")) << c.Todo();
    for (const auto& h : vista) EXPECT_FALSE(h.starts_with("entrada")) << h;
    c.Escribir("listo");
    EXPECT_EQ(c.Linea("restantes="), "0") << c.Todo();
    EXPECT_EQ(c.Linea("consultas="), "si otro_hilo=0") << c.Todo();
    EXPECT_EQ(c.Linea("resultado="), "1") << c.Todo();
    EXPECT_EQ(c.Terminar(), 0);
  }
  struct Caso {
    const char* nombre;
    std::function<void(Conductor& c, const std::string& ventana)> accion;
  };
  const Caso cancelaciones[] = {
      {"Escape", [](Conductor&, const std::string&) { X({"key", "Escape"}); }},
      {"clic en Cancelar", [](Conductor& c, const std::string& v) { X(c.Clic(v, "Cancelar")); }},
      {"la ventana se cierra",
       [](Conductor&, const std::string& v) { Ejecutar({kCerrarVentana, v}, EnPantalla()); }},
  };
  for (const auto& caso : cancelaciones) {
    Conductor c({"lectora"}, EnPantalla());
    const std::string v = Ventana("Lectora con teclado");
    ASSERT_TRUE(c.Linea("fin_ventana")) << caso.nombre << c.Todo();
    caso.accion(c, v);
    EXPECT_EQ(c.Linea("restantes="), "0") << caso.nombre << c.Todo();
    EXPECT_EQ(c.Linea("resultado="), "0") << caso.nombre << c.Todo();
    EXPECT_EQ(c.Terminar(), 0) << caso.nombre;
  }
}

// Without a usable display, or with the terminal forced, the terminal
// stand-in answers: with no terminal either, the prompt is cancelled at once
// and no window is shown.
TEST_F(PuenteGtk, SinPantallaOConLaTerminalForzadaNoHayVentanas) {
  struct Caso {
    const char* nombre;
    std::map<std::string, std::string> cambios;
    bool noAbre;  // a display is named but does not open
  };
  const std::string inexistente = ":" + std::to_string(getpid() % 1000 + 3000);
  const Caso casos[] = {
      {"terminal forzada", {{"SELLOMAR_TERMINAL", "1"}}, false},
      {"sin DISPLAY", {{"DISPLAY", ""}}, false},
      {"una pantalla que no existe", {{"DISPLAY", inexistente}}, true},
  };
  for (const auto& caso : casos) {
    std::map<std::string, std::string> entorno = EnPantalla();
    for (const auto& [k, v] : caso.cambios) entorno[k] = v;
    const SalidaProceso s = Ejecutar({kConductor, "pin"}, entorno, 300);
    EXPECT_EQ(s.estado, 0) << caso.nombre << s.err;
    EXPECT_EQ(s.out.find("ventana="), std::string::npos) << caso.nombre << s.out;
    EXPECT_NE(s.out.find("resultado=nulo"), std::string::npos) << caso.nombre << s.out;
    // A display that is named but does not open is logged as such: the
    // cancel that follows is not the user's.
    const std::string linea =
        caso.noAbre ? "ATENCION: no se pudo abrir la pantalla (DISPLAY=\"" + inexistente + "\""
                    : "no se pudo abrir la pantalla";
    EXPECT_EQ(s.err.find(linea) != std::string::npos, caso.noAbre) << caso.nombre << s.err;
  }
  // "0" does not force it.
  Conductor c({"pin"}, [] {
    auto e = EnPantalla();
    e["SELLOMAR_TERMINAL"] = "0";
    return e;
  }());
  Ventana("Firma digital");
  ASSERT_TRUE(c.Linea("fin_ventana")) << c.Todo();
  X({"key", "Escape"});
  EXPECT_EQ(c.Linea("resultado="), "nulo") << c.Todo();
}

// A signal while a dialog waits closes it as "Cancelar" would (the program's
// poll answers from its own handler, which the bridge leaves in place): the
// PIN prompt, a notice, the PIN-pad and token waits.
TEST_F(PuenteGtk, UnaSenalCierraElDialogoComoCancelar) {
  struct Caso {
    std::vector<std::string> orden;
    const char* ventana;
    int senal;
    const char* resultado;
  };
  const Caso casos[] = {
      {{"pin"}, "Firma digital", SIGTERM, "nulo"},
      {{"pin"}, "Firma digital", SIGINT, "nulo"},
      {{"pin"}, "Firma digital", SIGHUP, "nulo"},
      {{"aviso", "error"}, "^Error al firmar$", SIGTERM, "aviso"},
      {{"lectora"}, "Lectora con teclado", SIGTERM, "2"},
      {{"token"}, "Conectá el token", SIGHUP, "2"},
  };
  for (const auto& caso : casos) {
    const std::string nombre = caso.orden[0] + " " + strsignal(caso.senal);
    Conductor c(caso.orden, EnPantalla());
    Ventana(caso.ventana);
    ASSERT_TRUE(c.Linea("fin_ventana")) << nombre << c.Todo();
    c.Senal(caso.senal);
    EXPECT_EQ(c.Linea("restantes="), "0") << nombre << c.Todo();
    if (caso.orden[0] == "pin") {
      EXPECT_EQ(c.Linea("senal="), std::to_string(caso.senal)) << nombre << c.Todo();
    }
    EXPECT_EQ(c.Linea("resultado="), caso.resultado) << nombre << c.Todo();
    EXPECT_EQ(c.Terminar(), 0) << nombre;
  }
}

// Without the GTK module beside the program, or with a file by its name that
// does not load, the program answers as without a display.
TEST_F(PuenteGtk, SinElModuloOConUnoQueNoCargaNoHayVentanas) {
  namespace fs = std::filesystem;
  for (const bool roto : {false, true}) {
    const char* nombre = roto ? "módulo que no carga" : "sin módulo";
    sellomar::prueba::CarpetaTemporal dir;
    const std::string copia = dir.ruta() + "/conductor_gtk";
    fs::copy_file(kConductor, copia);
    fs::permissions(copia, fs::perms::owner_all);
    if (roto) {
      FILE* f = std::fopen((dir.ruta() + "/libsellomar_gtk.so").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("no es una biblioteca\n", f);
      std::fclose(f);
    }
    const SalidaProceso s = Ejecutar({copia, "pin"}, EnPantalla(), 300);
    EXPECT_EQ(s.estado, 0) << nombre << s.err;
    EXPECT_EQ(s.out.find("ventana="), std::string::npos) << nombre << s.out;
    EXPECT_NE(s.out.find("resultado=nulo"), std::string::npos) << nombre << s.out;
  }
}

}  // namespace

// Skipped (status 77) where the virtual display or xdotool is missing.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (Programa("Xvfb").empty() || Programa("xdotool").empty()) {
    std::printf("Sin Xvfb o xdotool: no se prueban las ventanas GTK.\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}
