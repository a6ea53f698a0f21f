// --register: finding the bundle around the executable and running the
// registration tool (a small script written by the test).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/registro.h"

namespace sellomar::app {
namespace {

namespace fs = std::filesystem;

// This opening stops at the parenthesis, so each test appends the path it expects and a closing
// ")". Because whole messages are compared, the tests also fix which path the error names.
const std::string kSuelto =
    "en macOS el link kyvfirma:// lo registra el sistema al instalar Sellomar.app; este binario "
    "está suelto (";

// Each test works in its own temporary folder with a fake tool that records its arguments in
// argumentos_. The functions under test take the tool's path as a parameter, so a script can
// replace the system's tool, and a test can check both what they return and what they ran.
class Registro : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a mutable string and not a
    // literal.
    std::string plantilla = (fs::path(testing::TempDir()) / "registro-XXXXXX").string();
    ASSERT_NE(mkdtemp(plantilla.data()), nullptr);
    // Resolved, so that expected paths compare with realpath's answers; the
    // space shows that no shell is involved.
    raiz_ = fs::canonical(plantilla) / "con espacio";
    fs::create_directories(raiz_);
    // Only the path is set here. The file stays absent until a script writes it, and Argumentos()
    // relies on that to tell that the tool did not run.
    argumentos_ = raiz_ / "argumentos";
    // One argument per line keeps the boundaries visible: a bundle path with a space must still
    // fill a single line. The output path is in single quotes because raiz_ itself holds a space.
    // Script() writes under raiz_, so the folder has to exist by now.
    herramienta_ = Script("lsregister", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                            argumentos_.string() + "'\nexit 0\n");
  }
  // raiz_ is the "con espacio" folder inside the one mkdtemp made, so the parent is removed;
  // otherwise an empty temporary folder would stay behind after each test.
  void TearDown() override { fs::remove_all(raiz_.parent_path()); }

  // Writes an executable shell script under raiz_ and returns its path; a second call with the
  // same name overwrites the first script. The stream is a temporary that closes at the end of its
  // statement, so the text is complete on disk, and the file no longer open for writing, before
  // anything runs it.
  std::string Script(const std::string& nombre, const std::string& cuerpo) {
    const fs::path p = raiz_ / nombre;
    std::ofstream(p) << "#!/bin/sh\n" << cuerpo;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // Stands for the installed program. The tests only care about where it lies, so its body is just
  // the interpreter line. Missing parent folders are created, and the path comes back as it was
  // given.
  fs::path Ejecutable(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // The marker text means the tool never ran, while an empty string means it ran and wrote
  // nothing. Keep the two apart: LaHerramientaNoRecibeEntradaEstandar expects the empty string.
  std::string Argumentos() {
    std::ifstream f(argumentos_);
    if (!f) return "(no se ejecutó)";
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  fs::path raiz_, argumentos_;
  std::string herramienta_;
};

// The bundle is found by climbing from the executable: past sellomar, MacOS and Contents to
// X/Sellomar.app. The tool must get just two arguments, "-f" and that folder.
TEST_F(Registro, BundleRegistraLaCarpetaDelBundle) {
  const fs::path exe = Ejecutable(raiz_ / "X" / "Sellomar.app" / "Contents" / "MacOS" / "sellomar");
  auto r = registrarBundle(herramienta_, exe.string());
  ASSERT_TRUE(r.has_value()) << r.error().mensaje();
  EXPECT_EQ(Argumentos(), "-f\n" + (raiz_ / "X" / "Sellomar.app").string() + "\n");
}

// The link and its target both lie in folders shaped like bundles, so the recorded argument shows
// which one was used: X/Sellomar.app, where the target lies, and not Y/Otro.app.
TEST_F(Registro, EnlaceRegistraElBundleDelDestino) {
  const fs::path exe = Ejecutable(raiz_ / "X" / "Sellomar.app" / "Contents" / "MacOS" / "sellomar");
  fs::create_directories(raiz_ / "Y" / "Otro.app" / "Contents" / "MacOS");
  const fs::path enlace = raiz_ / "Y" / "Otro.app" / "Contents" / "MacOS" / "sellomar";
  fs::create_symlink(exe, enlace);
  auto r = registrarBundle(herramienta_, enlace.string());
  ASSERT_TRUE(r.has_value()) << r.error().mensaje();
  EXPECT_EQ(Argumentos(), "-f\n" + (raiz_ / "X" / "Sellomar.app").string() + "\n");
}

TEST_F(Registro, EnlaceAUnBinarioSueltoNombraElDestino) {
  const fs::path suelto = Ejecutable(raiz_ / "bin" / "sellomar");
  fs::create_directories(raiz_ / "Z" / "Sellomar.app" / "Contents" / "MacOS");
  const fs::path enlace = raiz_ / "Z" / "Sellomar.app" / "Contents" / "MacOS" / "sellomar";
  fs::create_symlink(suelto, enlace);
  auto r = registrarBundle(herramienta_, enlace.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(), kSuelto + suelto.string() + ")");
  EXPECT_EQ(Argumentos(), "(no se ejecutó)");
}

TEST_F(Registro, BinarioSueltoNombraSuRutaResuelta) {
  const fs::path suelto = Ejecutable(raiz_ / "bin" / "sellomar");
  // Reached through "." and ".." elements: the message names the resolved path.
  const std::string rodeo = (raiz_ / "bin" / "." / ".." / "bin" / "sellomar").string();
  auto r = registrarBundle(herramienta_, rodeo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(), kSuelto + suelto.string() + ")");
  EXPECT_EQ(Argumentos(), "(no se ejecutó)");
}

// The ".app" suffix is compared with its case, so a folder ending in ".APP" counts as no bundle
// even with Contents/MacOS below it.
TEST_F(Registro, SufijoEnMayusculasNoEsBundle) {
  const fs::path exe = Ejecutable(raiz_ / "X" / "Sellomar.APP" / "Contents" / "MacOS" / "sellomar");
  auto r = registrarBundle(herramienta_, exe.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(), kSuelto + exe.string() + ")");
  EXPECT_EQ(Argumentos(), "(no se ejecutó)");
}

// carpetaDelBundle drops the last three elements and stops at the root: "/a/b/c/d" gives "/a",
// while "/a/b" runs out of elements and gives "/". It does not check the names it passes, nor the
// suffix of the result; registrarBundle is what refuses a folder without ".app".
TEST_F(Registro, CercaDeLaRaizSeSubeHastaLaRaiz) {
  EXPECT_EQ(carpetaDelBundle("/sellomar"), "/");
  EXPECT_EQ(carpetaDelBundle("/a/b"), "/");
  EXPECT_EQ(carpetaDelBundle("/a/b/c"), "/");
  EXPECT_EQ(carpetaDelBundle("/a/b/c/d"), "/a");
  EXPECT_EQ(carpetaDelBundle("/S.app/Contents/MacOS/sellomar"), "/S.app");
  EXPECT_EQ(carpetaDelBundle("/S.app/MacOS/sellomar"), "/");
  // Paths that do not exist are used as given.
  for (const std::string ruta : {"/sellomar-no-existe", "/no-existe/b", "/no.app/MacOS/sellomar"}) {
    // All three paths climb to "/", which has no ".app" suffix. That includes
    // "/no.app/MacOS/sellomar": without the Contents level, the climb goes one folder past no.app.
    auto r = registrarBundle(herramienta_, ruta);
    ASSERT_FALSE(r.has_value()) << ruta;
    EXPECT_EQ(r.error().mensaje(), kSuelto + ruta + ")");
  }
  EXPECT_EQ(Argumentos(), "(no se ejecutó)");
}

// The message is built from "lsregister", the bundle, how the process ended and, in parentheses,
// what it printed. The name is fixed text: the scripts here are called falla, muda or muere, and
// the message still says lsregister. The parentheses stay even when there is no output.
TEST_F(Registro, FallasDeLaHerramienta) {
  const fs::path exe = Ejecutable(raiz_ / "X" / "Sellomar.app" / "Contents" / "MacOS" / "sellomar");
  const std::string bundle = (raiz_ / "X" / "Sellomar.app").string();
  struct Caso {
    const char* nombre;
    std::string herramienta;
    std::string mensaje;
  };
  // In the first case blanks go to standard output, "no se pudo registrar" to standard error and "
  // el bundle" to standard output again. The expected text joins them in that order, so both
  // streams must share one channel, and only the ends are trimmed. The octal bytes of the second
  // case are UTF-8 for U+00A0, U+2028 and U+0085, which must be trimmed like plain blanks. The
  // script killed by a signal still has its earlier output reported.
  const Caso casos[] = {
      {"sale con 3, salida y errores juntos",
       Script("falla", "printf '\\n\\n  \\t'\nprintf 'no se pudo registrar' >&2\nprintf ' el bundle\\n\\n\\n'\nexit 3\n"),
       "lsregister " + bundle + ": terminó con estado 3 (no se pudo registrar el bundle)"},
      {"blancos Unicode alrededor de la queja",
       Script("falla-unicode", "printf '\\302\\240\\n queja \\342\\200\\250\\n\\302\\205'\nexit 2\n"),
       "lsregister " + bundle + ": terminó con estado 2 (queja)"},
      {"sale con 1 sin salida", Script("muda", "exit 1\n"), "lsregister " + bundle + ": terminó con estado 1 ()"},
      {"muere por una señal", Script("muere", "echo adiós\nkill -KILL $$\n"),
       "lsregister " + bundle + ": terminó por la señal Killed (adiós)"},
      {"no existe", (raiz_ / "no-existe").string(),
       "lsregister " + bundle + ": no se pudo ejecutar " + (raiz_ / "no-existe").string() +
           ": No such file or directory ()"},
  };
  // The assertion on has_value() comes first because error() only has a meaning when the call
  // failed.
  for (const auto& c : casos) {
    auto r = registrarBundle(c.herramienta, exe.string());
    ASSERT_FALSE(r.has_value()) << c.nombre;
    EXPECT_EQ(r.error().mensaje(), c.mensaje) << c.nombre;
  }
}

// The script copies its input to the file that Argumentos() reads. The empty string then proves
// two things: the script ran, since the file exists, and it found nothing to read. With the test's
// own input inherited, cat could wait for a terminal.
TEST_F(Registro, LaHerramientaNoRecibeEntradaEstandar) {
  const fs::path exe = Ejecutable(raiz_ / "X" / "Sellomar.app" / "Contents" / "MacOS" / "sellomar");
  // With /dev/null as input, cat ends at once.
  const std::string lee = Script("lee", "cat > '" + argumentos_.string() + "'\nexit 0\n");
  auto r = registrarBundle(lee, exe.string());
  ASSERT_TRUE(r.has_value()) << r.error().mensaje();
  EXPECT_EQ(Argumentos(), "");
}

#ifdef __APPLE__
TEST(RegisterURIScheme, ElBinarioDePruebaEstaSuelto) {
  auto r = registerURIScheme("xdg-mime", "", "");
  ASSERT_FALSE(r.has_value());
  const std::string propio = fs::canonical("/proc/self/exe").string();
  EXPECT_EQ(r.error().mensaje(), kSuelto + propio + ")");
}
#else
// Linux: the user's desktop entry, then the default handler through the tool.
TEST_F(Registro, EntradaDeEscritorioYHerramienta) {
  // Neither "datos" nor "applications" exists yet, so registrarEntrada has to create both levels.
  const std::string apps = (raiz_ / "datos" / "applications").string();
  auto r = registrarEntrada(herramienta_, "/opt/sellomar/bin/sellomar", apps);
  ASSERT_TRUE(r.has_value()) << r.error().mensaje();
  // The tool gets the entry's file name and not its path, so the file must lie in a folder where
  // the desktop looks for entries.
  EXPECT_EQ(Argumentos(), "default\nsellomar.desktop\nx-scheme-handler/kyvfirma\n");
  std::ifstream f(apps + "/sellomar.desktop");
  std::stringstream texto;
  texto << f.rdbuf();
  // The whole file is compared, so any new key or change of order shows up here. The type in
  // MimeType must match the one handed to the tool above.
  EXPECT_EQ(texto.str(),
            "[Desktop Entry]\nType=Application\nName=Sellomar\n"
            "Comment=Firma documentos con el token criptográfico\n"
            "Exec=/opt/sellomar/bin/sellomar %u\nNoDisplay=true\nTerminal=false\n"
            "MimeType=x-scheme-handler/kyvfirma;\n");
}

// A path with reserved characters is quoted and escaped as the Exec key asks.
TEST(EntradaDeEscritorio, RutasConCaracteresReservados) {
  // Two layers of escaping add up. Quoting puts a backslash before a quote, dollar, backtick or
  // backslash, and the rule for string values then doubles each backslash. So a quote becomes two
  // backslashes and a quote in the file, and one backslash becomes four. A space only needs the
  // quotes.
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"/usr/bin/sellomar", "Exec=/usr/bin/sellomar %u\n"},
      {"/opt/con espacio/sellomar", "Exec=\"/opt/con espacio/sellomar\" %u\n"},
      {"/opt/a\"b$c`d/sellomar", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d/sellomar\" %u\n"},
      {"/opt/a\\b/sellomar", "Exec=\"/opt/a\\\\\\\\b/sellomar\" %u\n"},
  };
  for (const auto& [ruta, exec] : casos) {
    // The line feed in front ties the match to the start of a line, so a key that merely ends in
    // "Exec" would not do.
    EXPECT_NE(EntradaDeEscritorio(ruta).find("\n" + exec), std::string::npos)
        << ruta << "\n" << EntradaDeEscritorio(ruta);
  }
}

TEST_F(Registro, FallasDelRegistroXDG) {
  // A regular file where a folder is needed makes the creation fail with "Not a directory" for any
  // user, root included, which a folder without write permission would not.
  std::ofstream(raiz_ / "archivo") << "x";
  const std::string apps = (raiz_ / "datos" / "applications").string();
  const std::string falla = Script("falla", "echo '  no hay base de datos  '\nexit 4\n");
  struct Caso {
    const char* nombre;
    std::string herramienta, ejecutable, carpeta, error;
  };
  // Unlike the bundle's message, this one starts with the tool as it was given, followed by its
  // arguments. The cases with a bad path use the working tool and a usable folder, so only the
  // path can cause the error.
  const std::vector<Caso> casos = {
      {"carpeta imposible", herramienta_, "/usr/bin/sellomar",
       (raiz_ / "archivo" / "apps").string(),
       "no se pudo crear " + (raiz_ / "archivo" / "apps").string() + ": Not a directory"},
      {"herramienta que falla", falla, "/usr/bin/sellomar", apps,
       falla + " default sellomar.desktop x-scheme-handler/kyvfirma: terminó con estado 4 (no hay "
               "base de datos)"},
      {"herramienta ausente", "xdg-mime-que-no-existe", "/usr/bin/sellomar", apps,
       "xdg-mime-que-no-existe default sellomar.desktop x-scheme-handler/kyvfirma: no se pudo "
       "ejecutar xdg-mime-que-no-existe: No such file or directory ()"},
      // What an entry cannot carry is refused, and shown escaped.
      {"salto de línea en la ruta", herramienta_, "/opt/a\nb/sellomar", apps,
       "la ruta del ejecutable no cabe en una entrada de escritorio (\"/opt/a\\nb/sellomar\")"},
      {"tabulador y ESC en la ruta", herramienta_, "/opt/a\tb\x1b[2J/sellomar", apps,
       "la ruta del ejecutable no cabe en una entrada de escritorio "
       "(\"/opt/a\\tb\\x1b[2J/sellomar\")"},
      // GLib does not launch an entry whose program's path holds a "%".
      {"porcentaje en la ruta", herramienta_, "/opt/100%/sellomar", apps,
       "la ruta del ejecutable no cabe en una entrada de escritorio (\"/opt/100%/sellomar\")"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto r = registrarEntrada(c.herramienta, c.ejecutable, c.carpeta);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensaje(), c.error);
  }
}

// A symbolic link planted at the entry's place is replaced, never written
// through; nothing else is left beside the entry.
TEST_F(Registro, UnEnlaceEnLugarDeLaEntradaNoSeSigue) {
  const fs::path apps = raiz_ / "datos" / "applications";
  fs::create_directories(apps);
  const fs::path ajeno = raiz_ / "ajeno";
  std::ofstream(ajeno) << "ajeno\n";
  fs::create_symlink(ajeno, apps / "sellomar.desktop");
  auto r = registrarEntrada(herramienta_, "/opt/sellomar/bin/sellomar", apps.string());
  ASSERT_TRUE(r.has_value()) << r.error().mensaje();
  std::ifstream f(ajeno);
  std::stringstream texto;
  texto << f.rdbuf();
  EXPECT_EQ(texto.str(), "ajeno\n");
  EXPECT_FALSE(fs::is_symlink(apps / "sellomar.desktop"));
  // The entry must end up with mode 0644 whatever way it was put in place. status() follows links,
  // but the check above has already ruled a link out.
  EXPECT_EQ(fs::status(apps / "sellomar.desktop").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // Counts what is in the folder: just the entry itself, so a temporary file left over from the
  // replacement would make this fail.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
}

// The data folder as XDG rules it: a relative or empty $XDG_DATA_HOME is
// ignored for ~/.local/share; without a home either there is none.
TEST(CarpetaDeDatos, ReglasXDG) {
  struct Caso {
    const char* nombre;
    std::string xdg, home;
    std::string carpeta;  // empty: refused
  };
  // The first case also shows that a trailing slash is dropped: "/datos/" gives "/datos". An
  // absolute XDG value is enough by itself, so an empty home is only an error when that value
  // cannot be used.
  const std::vector<Caso> casos = {
      {"absoluta", "/datos/", "/home/ana", "/datos"},
      {"absoluta sin home", "/datos", "", "/datos"},
      {"relativa: se ignora", "datos", "/home/ana", "/home/ana/.local/share"},
      {"sin definir", "", "/home/ana", "/home/ana/.local/share"},
      {"relativa y sin home", "datos", "", ""},
      {"sin nada", "", "", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto r = carpetaDeDatos(c.xdg, c.home);
    if (c.carpeta.empty()) {
      // The streamed *r is evaluated only when the assertion fails, which is when r does hold a
      // value.
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().mensaje(),
                "no hay carpeta de datos del usuario: HOME está vacío y XDG_DATA_HOME no es una "
                "ruta absoluta");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().mensaje();
      EXPECT_EQ(*r, c.carpeta);
    }
  }
}

// The real tool in the test's own XDG folders: afterwards the desktop answers
// our entry for the scheme, and the entry passes the desktop's validator.
TEST_F(Registro, RegisterURISchemeConXdgMime) {
  const std::string datos = (raiz_ / "datos").string(), config = (raiz_ / "config").string();
  // The desktop's tool finds its own folders in the environment.
  setenv("XDG_DATA_HOME", datos.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // Our code takes the data folder and the home as arguments, while xdg-mime reads the environment
  // set above. Both must name the same folders, or the tool would look for the entry somewhere
  // else.
  auto r = registerURIScheme("xdg-mime", datos, raiz_.string());
  ASSERT_TRUE(r.has_value()) << r.error().mensaje();
  const std::string entorno = "XDG_DATA_HOME='" + datos + "' XDG_CONFIG_HOME='" + config + "' ";
  const std::string consulta = raiz_.string() + "/consulta";
  // std::system goes through a shell, so every path is in single quotes; raiz_ holds a space.
  ASSERT_EQ(std::system((entorno + "xdg-mime query default x-scheme-handler/kyvfirma > '" +
                         consulta + "'").c_str()),
            0);
  std::ifstream f(consulta);
  std::string respuesta;
  std::getline(f, respuesta);
  EXPECT_EQ(respuesta, "sellomar.desktop");
  // The validator is optional: where it is not installed, this check is skipped and the test can
  // still pass.
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + datos + "/applications/sellomar.desktop'")
                              .c_str()),
              0);
  }
  // The environment belongs to the whole process, and TearDown deletes these folders, so later
  // tests must not find the variables still pointing there.
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
}
#endif

}  // namespace
}  // namespace sellomar::app
