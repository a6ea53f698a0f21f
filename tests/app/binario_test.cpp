// The real binary from the command line: exit statuses, standard output, the
// notices (written to standard error when there is no terminal) and the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "apoyo/token_prueba.h"
#include "app/diario.h"
#include "app/proceso.h"

namespace sellomar::prueba {
namespace {

// Runs the built program as a child process in a prepared environment, then compares its exit
// status, captured output and log file with exact Spanish texts. The fixture's temporary folder
// stands in for the user's home, TMPDIR and XDG folders, so a run's log and registration can be
// read back from there. The simpler tests start one process and inspect it. The signing tests
// first create a token and an HTTPS server, and those about locks start two agents in turn, using
// the driver's call file to tell when the first has got far enough. The notice texts, log texts
// and the version are pinned literally, so changing one in the program means changing it here.
const std::string kBinario = SELLOMAR_BIN_PRUEBA;
// The build used where a test must steer the driver: the SELLOMAR_DEMORA, SELLOMAR_LLAMADAS,
// SELLOMAR_HIJO_AL_INICIAR and SELLOMAR_SIN_TOKENS variables are passed only to runs of this one.
const std::string kBinarioFallas = SELLOMAR_BIN_PRUEBA_FALLAS;
// A wrapper that runs the command after "--" in a terminal; each --responder pair gives a prompt
// to wait for and the answer to it.
const std::string kEnTerminal = SELLOMAR_EN_TERMINAL;

// Tests that need another program, another home or a time limit call Ejecutar directly and then
// have to pass the whole environment themselves, since the defaults in Correr do not apply to
// them.
class Binario : public ::testing::Test {
 protected:
  // No display: notices go to standard error. The XDG folders are the test's.
  SalidaProceso Correr(std::vector<std::string> args,
                       const std::map<std::string, std::string>& mas = {}) {
    // args is taken by value, so putting the program's path in front does not alter the caller's
    // list. Correr({}) therefore runs the program with no arguments at all.
    args.insert(args.begin(), kBinario);
    std::map<std::string, std::string> entorno = {
        {"HOME", dir_.ruta()},
        {"TMPDIR", dir_.ruta()},
        {"DISPLAY", ""},
        {"WAYLAND_DISPLAY", ""},
        {"XDG_STATE_HOME", ""},
        {"SELLOMAR_TERMINAL", "1"},
        {"XDG_DATA_HOME", dir_.ruta() + "/datos"},
        {"XDG_CONFIG_HOME", dir_.ruta() + "/config"}};
    // operator[] replaces a default or adds a new variable: passing XDG_DATA_HOME in mas overrides
    // the "/datos" folder for that run and leaves the rest as above.
    for (const auto& [k, v] : mas) entorno[k] = v;
    return Ejecutar(args, entorno);
  }
  // Finds the log only of runs whose HOME was dir_ itself; tests that set another home or none
  // read the file by its own path.
  std::string Log() { return LeerArchivo(dir_.ruta() + kLogBajoHome); }
  // A copy of the program in a folder of its own, without the windows'
  // module beside it; returns the folder.
  std::string CopiaSinElModulo() {
    const std::string carpeta = dir_.ruta() + "/bin";
    std::filesystem::create_directories(carpeta);
    // copy_file throws when the target already exists, so this can be called once per test. The
    // executable is copied alone, which is what leaves the module missing from the folder.
    std::filesystem::copy_file(kBinario, carpeta + "/sellomar");
    return carpeta;
  }

  // GoogleTest builds a new fixture object for each test, so the runs within one test share this
  // folder and its log.
  CarpetaTemporal dir_;
};

TEST_F(Binario, VersionImprimeNombreYVersion) {
  // Only the first list spells out its type; the braced lists after it have none of their own and
  // take it from there. The third case shows that an extra argument after --version is ignored.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-v"}, {"--version", "otra"}}) {
    auto s = Correr(args);
    EXPECT_EQ(s.estado, 0);
    EXPECT_EQ(s.out, "Sellomar 1.8.0\n");
    EXPECT_EQ(s.err, "") << "no notice for the version";
  }
  // Every run appends its header, the version included.
  const std::string log = Log();
  // Anchored at a line start and closed by a newline, so the header must have a line to itself
  // with nothing after the version.
  std::regex cabecera(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} === Sellomar 1\.8\.0 ===\n)");
  EXPECT_TRUE(std::regex_search(log, cabecera)) << log;
  size_t n = 0;
  // Searching again from p + 1 steps past the match just counted. Three runs must give 3; a lower
  // count would mean that a run replaced the log instead of appending to it.
  for (size_t p = log.find("=== Sellomar"); p != std::string::npos; p = log.find("=== Sellomar", p + 1)) ++n;
  EXPECT_EQ(n, 3u);
}

TEST_F(Binario, ArgumentosDesconocidosSalenConUno) {
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"--VERSION", R"("--VERSION")"},
      {"-V", R"("-V")"},
      {"--version2", R"("--version2")"},
      {"--register ", R"("--register ")"},
      {"kyvfirma:/", R"("kyvfirma:/")"},
      {"KYVFIRMA://sign?fileid=1", R"("KYVFIRMA://sign?fileid=1")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
  };
  for (const auto& [arg, citado] : casos) {
    auto s = Correr({arg});
    EXPECT_EQ(s.estado, 1) << arg;
    EXPECT_NE(s.err.find("Sellomar — Error"), std::string::npos) << s.err;
    EXPECT_NE(s.err.find("Argumento desconocido: " + citado), std::string::npos) << s.err;
  }
  // Only the first argument counts.
  auto s = Correr({"hola", "--version"});
  EXPECT_EQ(s.estado, 1);
  // Empty standard output proves that --version in second place was not acted on.
  EXPECT_EQ(s.out, "");
  EXPECT_NE(s.err.find("Argumento desconocido: \"hola\""), std::string::npos);
}

TEST_F(Binario, SinArgumentosNiLinkMuestraQueEstaInstalado) {
  auto s = Correr({});
  EXPECT_EQ(s.estado, 0);
  EXPECT_NE(s.err.find("Sellomar 1.8.0 está instalado y listo.\n\nPara firmar documentos, ingresá a "
                       "tu sistema desde el navegador y hacé clic en \"Firmar\"."),
            std::string::npos)
      << s.err;
}

TEST_F(Binario, LinkInvalidoTerminaConCeroYAvisoDeError) {
  auto s = Correr({"kyvfirma://"});
  // A link that cannot be signed still exits with 0, unlike an unknown argument, which exits with
  // 1. Only the notice and the log tell the failure apart from a success.
  EXPECT_EQ(s.estado, 0);
  EXPECT_NE(s.err.find("Error al firmar"), std::string::npos) << s.err;
  EXPECT_NE(s.err.find("URI inválida: falta parámetro 'fileid'"), std::string::npos) << s.err;
  const std::string log = Log();
  EXPECT_NE(log.find(" URI recibida: kyvfirma://\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" ERROR: URI inválida: falta parámetro 'fileid'\n"), std::string::npos) << log;

  // This link carries every parameter, so it gets past the fileid check above and reaches the
  // check of the hosts. Both servlets name the same refused host, and the notice must blame
  // rtservlet.
  s = Correr({"kyvfirma://sign?fileid=1&id=2&rtservlet=https://malo.example/rt&stservlet=https://"
              "malo.example/st"});
  EXPECT_EQ(s.estado, 0);
  EXPECT_NE(s.err.find("URI inválida: el servidor \"malo.example\" no está autorizado en esta versión "
                       "del Sellomar (rtservlet)."),
            std::string::npos)
      << s.err;
}

#ifdef __APPLE__
TEST_F(Binario, RegistrarUnBinarioSueltoFallaSoloEnElLog) {
  // Here the reason is only in the log: the status is 1 and standard error stays empty, while on
  // other systems a failed registration also shows a notice.
  auto s = Correr({"--register"});
  EXPECT_EQ(s.estado, 1);
  EXPECT_EQ(s.err, "") << "no notice on a failed registration";
  const std::string log = Log();
  EXPECT_NE(log.find(" ERROR registrando scheme:en macOS el link kyvfirma:// lo registra el sistema al "
                     "instalar Sellomar.app; este binario está suelto ("),
            std::string::npos)
      << log;
}
#else
// The desktop's own tool answers for the handler afterwards.
TEST_F(Binario, RegistrarDejaLaEntradaComoManejadorDelLink) {
  auto s = Correr({"--register"});
  // Stops the test on failure, because the checks below read the entry that this run should have
  // written.
  ASSERT_EQ(s.estado, 0) << s.err << Log();
  EXPECT_NE(s.err.find("Sellomar instalado"), std::string::npos) << s.err;
  EXPECT_NE(
      s.err.find("kyvfirma:// registrado correctamente.\nYa podés usar Sellomar desde Chrome."),
      std::string::npos)
      << s.err;

  const std::string entrada = dir_.ruta() + "/datos/applications/sellomar.desktop";
  // The entry holds the program's resolved path, so the expected one goes through canonical too; a
  // symbolic link in the build path would otherwise make them differ. The %u after it is where the
  // desktop puts the clicked link.
  const std::string propio = std::filesystem::canonical(kBinario).string();
  EXPECT_NE(LeerArchivo(entrada).find("\nExec=" + propio + " %u\n"), std::string::npos)
      << LeerArchivo(entrada);
  // The query gets the same XDG folders as the registration; with others it would look up the
  // handler in a different configuration.
  auto q = Ejecutar({"/bin/sh", "-c", "xdg-mime query default x-scheme-handler/kyvfirma"},
                    {{"HOME", dir_.ruta()},
                     {"XDG_DATA_HOME", dir_.ruta() + "/datos"},
                     {"XDG_CONFIG_HOME", dir_.ruta() + "/config"}});
  EXPECT_EQ(q.estado, 0) << q.err;
  EXPECT_EQ(q.out, "sellomar.desktop\n") << q.err;
}

TEST_F(Binario, RegistrarSinDondeEscribirFallaConAviso) {
  // A regular file where a folder is needed makes the creation fail for root as well, which
  // removing permissions would not. The temporary stream closes at the end of the statement, so
  // the file is complete before the run.
  std::ofstream(dir_.ruta() + "/archivo") << "x";
  auto s = Correr({"--register"}, {{"XDG_DATA_HOME", dir_.ruta() + "/archivo"}});
  EXPECT_EQ(s.estado, 1);
  EXPECT_NE(s.err.find("No se pudo registrar kyvfirma://: no se pudo crear " + dir_.ruta() +
                       "/archivo/applications: "),
            std::string::npos)
      << s.err;
  const std::string log = Log();
  EXPECT_NE(log.find(" ERROR registrando scheme:no se pudo crear " + dir_.ruta() +
                     "/archivo/applications: "),
            std::string::npos)
      << log;
}
#endif

TEST_F(Binario, SinHomeElLogVaATMPDIR) {
  // With neither a home nor a state folder, the log sits directly in TMPDIR, without the
  // subfolders it has under a home. TMPDIR ends in a slash here; other tests pass it without one.
  auto s = Ejecutar({kBinario, "--version"},
                    {{"HOME", ""}, {"XDG_STATE_HOME", ""}, {"TMPDIR", dir_.ruta() + "/"}});
  EXPECT_EQ(s.estado, 0);
  EXPECT_NE(LeerArchivo(dir_.ruta() + "/sellomar.log").find("=== Sellomar 1.8.0 ==="),
            std::string::npos);
}

TEST_F(Binario, UnaCarpetaQueTapaElArchivoMandaElLogAStderr) {
  // Creates a folder at the log's full path, file name included, so the program cannot open a log
  // file there.
  std::filesystem::create_directories(dir_.ruta() + kLogBajoHome);
  auto s = Correr({"kyvfirma://"});
  EXPECT_EQ(s.estado, 0);
  EXPECT_NE(s.err.find("URI recibida: kyvfirma://"), std::string::npos) << s.err;
}

// A symbolic link or a FIFO planted in the log's place is never written to nor
// waited on: the log goes to TMPDIR instead, or, when TMPDIR holds the
// planted object itself, to a log of the user's own in a private folder there.
TEST_F(Binario, ElLogNoSigueEnlacesNiEsperaEnFIFOs) {
  // The two FIFO cases fail in different ways: a plain open for writing blocks until a reader
  // appears, while with a reader present it succeeds and the log would flow to that reader.
  enum class Plantado { Enlace, FIFOSinLector, FIFOConLector };
  struct Caso {
    const char* nombre;
    bool conHome;
    Plantado plantado;
    // True in the rows without a home, where the planted object takes the log's place in TMPDIR
    // itself. With a home, the object is planted there and TMPDIR's own place is still free.
    bool aLaCarpetaPropia;
  } casos[] = {
      {"enlace en la carpeta del usuario", true, Plantado::Enlace, false},
      {"FIFO sin lector en la carpeta del usuario", true, Plantado::FIFOSinLector, false},
      {"FIFO con lector en la carpeta del usuario", true, Plantado::FIFOConLector, false},
      {"enlace en TMPDIR sin HOME", false, Plantado::Enlace, true},
      {"FIFO sin lector en TMPDIR sin HOME", false, Plantado::FIFOSinLector, true},
      {"FIFO con lector en TMPDIR sin HOME", false, Plantado::FIFOConLector, true},
  };
  namespace fs = std::filesystem;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Each row has a folder of its own instead of dir_, so objects and logs from one row cannot
    // affect the next.
    CarpetaTemporal dir;
    const std::string casa = dir.ruta() + "/casa";
    const std::string tmp = dir.ruta() + "/tmp";
    const std::string ajeno = dir.ruta() + "/ajeno";
    // Only the parent folders are created; the log's own name must stay free for the link or FIFO
    // planted below.
    fs::create_directories(fs::path(casa + kLogBajoHome).parent_path());
    fs::create_directories(tmp);
    std::ofstream(ajeno) << "ajeno\n";
    const std::string lugar = c.conHome ? casa + kLogBajoHome
                                        : tmp + "/sellomar.log";
    int lector = -1;
    if (c.plantado == Plantado::Enlace) {
      fs::create_symlink(ajeno, lugar);
    } else {
      ASSERT_EQ(mkfifo(lugar.c_str(), 0644), 0);
      if (c.plantado == Plantado::FIFOConLector) {
        // O_NONBLOCK lets a reader open the FIFO before any writer exists; without it the test
        // would hang here. It also keeps the later read from waiting.
        lector = open(lugar.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(lector, 0);
      }
    }
    auto s =
        Ejecutar({kBinario, "kyvfirma://"},
                 {{"HOME", c.conHome ? casa : ""}, {"TMPDIR", tmp}, {"XDG_STATE_HOME", ""}}, 20);
    EXPECT_EQ(s.estado, 0);
    EXPECT_EQ(LeerArchivo(ajeno), "ajeno\n");
    if (lector >= 0) {
      char buf[64];
      // Bytes written to the FIFO would still be waiting, since this reader stayed open
      // throughout. A result of 0 or -1 means that none arrived.
      EXPECT_LE(read(lector, buf, sizeof buf), 0) << "nothing reaches the FIFO";
      close(lector);
    }
    // TMPDIR could take the log in every row, so its lines must not spill onto standard error.
    EXPECT_EQ(s.err.find("URI recibida: kyvfirma://"), std::string::npos) << s.err;
    // For user id 1000 the private log is tmp/sellomar-1000/sellomar.log.
    const std::string log = c.aLaCarpetaPropia
                                ? tmp + "/sellomar-" + std::to_string(geteuid()) + "/sellomar.log"
                                : tmp + "/sellomar.log";
    EXPECT_NE(LeerArchivo(log).find(" URI recibida: kyvfirma://\n"), std::string::npos) << log;
  }
}

// A log file that belongs to another user is not appended to: the log goes
// to TMPDIR, or to a private folder of the user's own when TMPDIR holds it.
TEST_F(Binario, ElLogNoUsaUnArchivoAjeno) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string casa = dir_.ruta() + "/casa";
  const std::string tmp = dir_.ruta() + "/tmp";
  const std::string lugar = casa + kLogBajoHome;
  std::filesystem::create_directories(std::filesystem::path(lugar).parent_path());
  std::filesystem::create_directories(tmp);
  std::ofstream(lugar) << "de otro\n";
  // Root passes the file's permission checks whoever owns it, so if the content stays unchanged it
  // is because the program looked at the owner, not because the open was refused.
  ASSERT_EQ(chown(lugar.c_str(), 65534, 65534), 0);
  auto s = Ejecutar({kBinario, "kyvfirma://"}, {{"HOME", casa}, {"TMPDIR", tmp}, {"XDG_STATE_HOME", ""}});
  EXPECT_EQ(s.estado, 0);
  EXPECT_EQ(LeerArchivo(lugar), "de otro\n");
  EXPECT_NE(LeerArchivo(tmp + "/sellomar.log").find(" URI recibida: kyvfirma://\n"), std::string::npos);

  // Without a home, another user's log in a shared TMPDIR: the run logs in a
  // file of its own, in its private folder there.
  const std::string compartida = dir_.ruta() + "/compartida";
  std::filesystem::create_directories(compartida);
  // Set with chmod because the mode of a newly created folder is cut by the umask. 01777 lets
  // everyone write, and its sticky bit keeps users from removing each other's files.
  ASSERT_EQ(chmod(compartida.c_str(), 01777), 0);
  std::ofstream(compartida + "/sellomar.log") << "de otro\n";
  ASSERT_EQ(chown((compartida + "/sellomar.log").c_str(), 65534, 65534), 0);
  s = Ejecutar({kBinario, "kyvfirma://"},
               {{"HOME", ""}, {"TMPDIR", compartida}, {"XDG_STATE_HOME", ""}});
  EXPECT_EQ(s.estado, 0);
  EXPECT_EQ(LeerArchivo(compartida + "/sellomar.log"), "de otro\n");
  const std::string propia = compartida + "/sellomar-" + std::to_string(geteuid());
  EXPECT_NE(LeerArchivo(propia + "/sellomar.log").find(" URI recibida: kyvfirma://\n"),
            std::string::npos);
  struct stat st {};
  // lstat does not follow links, so the mode checked is that of the entry itself and not of
  // something it points to.
  ASSERT_EQ(lstat(propia.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits; what is left
  // must be exactly access for the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A double click starts two agents on one link. The second finds the first
// signing that session, says so and leaves; the server sees one CERT and one
// SIGS, and no CANCEL after them.
TEST_F(Binario, UnDobleClicFirmaUnaSolaVez) {
  auto token = CrearTokenPorDefecto();
  std::string motivo;
  auto servidor = ServidorHTTPS(0, motivo);
  ASSERT_NE(servidor, nullptr) << motivo;
  const auto f = servidor->CrearFirma("Resolución 7/2026");
  // The driver's calls are written to this file, which is how the test sees from outside how far
  // the first agent has got.
  const std::string llamadas = dir_.ruta() + "/llamadas";
  // The token takes 3 s to answer the first agent's login: the second one
  // starts meanwhile.
  const std::map<std::string, std::string> entorno = {{"HOME", dir_.ruta()},
                                                      {"TMPDIR", dir_.ruta()},
                                                      {"XDG_STATE_HOME", ""},
                                                      {"DISPLAY", ""},
                                                      {"WAYLAND_DISPLAY", ""},
                                                      {"SELLOMAR_TERMINAL", "1"},
                                                      {"SOFTHSM2_CONF", token.token->Conf()},
                                                      {"SELLOMAR_DEMORA", "C_Login:3000"},
                                                      {"SELLOMAR_LLAMADAS", llamadas}};
  SalidaProceso primero;
  // Ejecutar returns the finished run's result, so the first agent needs a thread of its own for
  // the second to start while it is signing. The thread writes primero, which must not be read
  // before the join.
  std::thread a([&] {
    primero = Ejecutar({kEnTerminal, "--limite", "300", "--responder", "PIN del token: ",
                        kPINPrueba, "--", kBinarioFallas, f.link},
                       entorno);
  });
  // Bounds the wait: if the first agent never reaches the login, the test fails instead of polling
  // forever.
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (LeerArchivo(llamadas).find("C_Login") == std::string::npos &&
         std::chrono::steady_clock::now() < limite) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool enElLogin = LeerArchivo(llamadas).find("C_Login") != std::string::npos;
  SalidaProceso segundo;
  // The second agent starts only if the first is known to be in its login; otherwise the two might
  // not overlap and the result would say nothing about a double click.
  if (enElLogin) segundo = Ejecutar({kBinarioFallas, f.link}, entorno);
  // The join has to come before any ASSERT: a failed one returns from the test, and destroying a
  // thread that is still joinable ends the whole test program.
  a.join();
  ASSERT_TRUE(enElLogin) << primero.out;
  EXPECT_EQ(segundo.estado, 0) << segundo.err;
  EXPECT_NE(segundo.err.find("Ya hay una firma en curso para esta sesión."), std::string::npos)
      << segundo.err;
  EXPECT_EQ(segundo.err.find("Error al firmar"), std::string::npos) << segundo.err;
  EXPECT_EQ(primero.estado, 0) << primero.out;
  EXPECT_EQ(MensajesAlStorage(*servidor),
            (std::vector<std::string>{f.sessionid + ":CERT:", f.sessionid + ":SIGS:"}));
  // Both agents share one HOME and so one log file, where the second leaves its reason for going.
  EXPECT_NE(Log().find("ya hay otra firma en curso para esta sesión: se termina sin avisar al "
                       "servidor"),
            std::string::npos)
      << Log();
}

// A driver forks a helper process (no exec) in C_Initialize and the agent is
// then killed: the helper lives on with the agent's descriptors, but holds
// neither lock, so the next click on the same link is neither a "double
// click" nor kept waiting for the token.
TEST_F(Binario, UnHijoDelDriverNoSeQuedaConLosCerrojos) {
  auto token = CrearTokenPorDefecto();
  std::string motivo;
  auto servidor = ServidorHTTPS(0, motivo);
  ASSERT_NE(servidor, nullptr) << motivo;
  const auto f = servidor->CrearFirma("Resolución 8/2026");
  const std::string llamadas = dir_.ruta() + "/llamadas";
  // Not const, because the second run reuses it with some variables changed. The delay, 60000 ms
  // against the 3000 ms used for the login above, keeps the agent inside the driver while the test
  // finds and kills it.
  std::map<std::string, std::string> entorno = {{"HOME", dir_.ruta()},
                                                {"TMPDIR", dir_.ruta()},
                                                {"XDG_STATE_HOME", ""},
                                                {"XDG_RUNTIME_DIR", ""},
                                                {"DISPLAY", ""},
                                                {"WAYLAND_DISPLAY", ""},
                                                {"SELLOMAR_TERMINAL", "1"},
                                                {"SOFTHSM2_CONF", token.token->Conf()},
                                                {"SELLOMAR_HIJO_AL_INICIAR", "1"},
                                                {"SELLOMAR_DEMORA", "C_GetSlotList:60000"},
                                                {"SELLOMAR_LLAMADAS", llamadas}};
  SalidaProceso primero;
  std::thread a([&] { primero = Ejecutar({kBinarioFallas, f.link}, entorno); });
  // A line "C_Initialize args=ok hijo=4242 padre=4240" gives 4242, the helper, as the first group
  // and 4240, the agent to kill, as the second.
  const std::regex pids(R"(C_Initialize args=ok hijo=(\d+) padre=(\d+))");
  std::smatch m;
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  // The matches in m point into this string, so it has to outlive the loop, and each new reading
  // makes the earlier matches invalid.
  std::string visto;
  while (!std::regex_search(visto = LeerArchivo(llamadas), m, pids) &&
         std::chrono::steady_clock::now() < limite) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool forkeo = std::regex_search(visto, m, pids);
  // The -1 must never reach kill, where it means every process the caller may signal. The ASSERT
  // on forkeo below returns before hijo is used.
  const pid_t hijo = forkeo ? std::stoi(m[1].str()) : -1;
  // SIGKILL cannot be caught, so the agent has no chance to release anything itself; its locks
  // must go with the process although the helper still has copies of its descriptors.
  if (forkeo) kill(std::stoi(m[2].str()), SIGKILL);
  a.join();
  ASSERT_TRUE(forkeo) << visto;
  // A death by signal is reported as 128 plus its number, as shells do: 128 + 9 = 137.
  EXPECT_EQ(primero.estado, 128 + SIGKILL);
  // Signal 0 delivers nothing and only checks that the process exists. Without a living helper,
  // the second run would prove nothing about the locks.
  ASSERT_EQ(kill(hijo, 0), 0) << "the driver's helper lives on";

  // The second run has no helper and no delay, and finds no tokens, so it should end by itself in
  // an ordinary signing error. That error is the expected outcome; either of the two lock messages
  // would be the failure.
  entorno.erase("SELLOMAR_HIJO_AL_INICIAR");
  entorno.erase("SELLOMAR_DEMORA");
  entorno["SELLOMAR_SIN_TOKENS"] = "1";
  const auto segundo = Ejecutar({kBinarioFallas, f.link}, entorno);
  // The helper is ended only after the second run, which needs it alive, and before the checks, so
  // a failed one does not leave it behind.
  kill(hijo, SIGKILL);
  EXPECT_EQ(segundo.estado, 0);
  EXPECT_NE(segundo.err.find("Error al firmar"), std::string::npos) << segundo.err;
  EXPECT_EQ(segundo.err.find("Ya hay una firma en curso"), std::string::npos) << segundo.err;
  EXPECT_EQ(segundo.err.find("El token está ocupado"), std::string::npos) << segundo.err;
  EXPECT_EQ(Log().find("el token está ocupado con otra firma"), std::string::npos) << Log();
}

#ifndef __APPLE__
// A copy of the program without the windows' module beside it, on a desktop
// and without a terminal: the run cannot ask for the PIN, and says why
// instead of "the user cancelled"; the log and the support report name the
// module and the reason.
TEST_F(Binario, SinElModuloDeVentanasLoDice) {
  auto token = CrearTokenPorDefecto();
  std::string motivo;
  auto servidor = ServidorHTTPS(0, motivo);
  ASSERT_NE(servidor, nullptr) << motivo;
  const std::string carpeta = CopiaSinElModulo();
  const std::string copia = carpeta + "/sellomar";
  const std::string modulo = carpeta + "/libsellomar_gtk.so";
  // A DISPLAY with a value makes this a desktop run, where the other tests leave it empty, and the
  // empty SELLOMAR_TERMINAL replaces the "1" used elsewhere.
  const std::map<std::string, std::string> entorno = {{"HOME", dir_.ruta()},
                                                      {"TMPDIR", dir_.ruta()},
                                                      {"XDG_STATE_HOME", ""},
                                                      {"DISPLAY", ":77"},
                                                      {"SELLOMAR_TERMINAL", ""},
                                                      {"SOFTHSM2_CONF", token.token->Conf()}};
  const auto f = servidor->CrearFirma("Resolución 9/2026");
  auto s = Ejecutar({copia, f.link}, entorno);
  EXPECT_EQ(s.estado, 0);
  EXPECT_NE(s.err.find("Error al firmar"), std::string::npos) << s.err;
  // The match stops at the opening parenthesis, leaving the loader's own wording of the reason
  // free to vary.
  EXPECT_NE(s.err.find("no se pudo mostrar el pedido del PIN: no cargó el módulo de ventanas " +
                       modulo + " ("),
            std::string::npos)
      << s.err;
  EXPECT_EQ(s.err.find("el usuario canceló la firma"), std::string::npos) << s.err;
  EXPECT_NE(Log().find("ATENCION: no se pudo cargar el módulo de ventanas " + modulo + ": "),
            std::string::npos)
      << Log();

  // Only the section about the module is checked; the exit status and the verdict are left to the
  // report's own tests.
  auto d = Ejecutar({copia, "--diagnostico"}, entorno);
  EXPECT_NE(d.out.find("== Ventanas (módulo GTK) ==\n" + modulo + ": no carga — "),
            std::string::npos)
      << d.out;
}

// The same copy with a terminal: the PIN is asked there, and when the user
// cancels at that prompt the run says so, not that there was no terminal.
TEST_F(Binario, SinElModuloDeVentanasSePideEnLaTerminalYSePuedeCancelar) {
  auto token = CrearTokenPorDefecto();
  std::string motivo;
  auto servidor = ServidorHTTPS(0, motivo);
  ASSERT_NE(servidor, nullptr) << motivo;
  const std::string carpeta = CopiaSinElModulo();
  const std::string copia = carpeta + "/sellomar";
  // SELLOMAR_TERMINAL is left out on purpose: env removes it before starting the copy, so the
  // program finds the terminal unaided.
  const std::map<std::string, std::string> entorno = {{"HOME", dir_.ruta()},
                                                      {"TMPDIR", dir_.ruta()},
                                                      {"XDG_STATE_HOME", ""},
                                                      {"XDG_RUNTIME_DIR", ""},
                                                      {"DISPLAY", ":77"},
                                                      {"SOFTHSM2_CONF", token.token->Conf()}};
  const auto f = servidor->CrearFirma("Resolución 10/2026");
  // en_terminal forces the terminal; env lets the program choose for itself.
  auto s = Ejecutar({kEnTerminal, "--limite", "300", "--responder", "PIN del token: ", "^D", "--",
                     "env", "-u", "SELLOMAR_TERMINAL", copia, f.link},
                    entorno);
  EXPECT_EQ(s.estado, 0) << s.out;
  // Under the terminal wrapper the prompt and the notices are looked for in standard output, not
  // in standard error as in the direct runs.
  EXPECT_NE(s.out.find("PIN del token: "), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("el usuario canceló la firma"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("no se pudo mostrar el pedido del PIN"), std::string::npos) << s.out;
  EXPECT_NE(Log().find(" ERROR: el usuario canceló la firma\n"), std::string::npos) << Log();
  // The module's failure must still be logged, which shows that the terminal prompt was used in
  // place of the missing window.
  EXPECT_NE(Log().find("ATENCION: no se pudo cargar el módulo de ventanas " + carpeta +
                       "/libsellomar_gtk.so: "),
            std::string::npos)
      << Log();
}
#endif

}  // namespace
}  // namespace sellomar::prueba
