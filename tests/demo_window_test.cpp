// The demonstration program as a user meets it: in a real window on a virtual
// X server (Xvfb), clicked with xdotool and looked at through screenshots; and
// headless, without a display.
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

#ifndef DEMO_PROGRAM_PATH
#define DEMO_PROGRAM_PATH ""
#endif

// Where the form's controls lie on the screen: the window's client area
// starts at 248,175 (no window manager runs on the virtual server).
constexpr int kFormLeft = 248;
constexpr int kFormTop = 175;
// Image1 inside GroupBox2 (8,152) at 16,56, 337 x 201.
constexpr int kImageLeft = kFormLeft + 8 + 16;
constexpr int kImageTop = kFormTop + 152 + 56;
constexpr int kImageW = 337;
constexpr int kImageH = 201;
// RB1 inside GroupBox2 at 16,24, 57 x 25.
constexpr int kRB1CentreX = kFormLeft + 8 + 16 + 57 / 2;
constexpr int kRB1CentreY = kFormTop + 152 + 24 + 25 / 2;
// Memo1 inside GroupBox3 (384,8) at 8,24, 353 x 401.
constexpr int kMemoLeft = kFormLeft + 384 + 8;
constexpr int kMemoTop = kFormTop + 8 + 24;
// Panel1 at 22,97, 331 x 28.
constexpr int kPanelLeft = kFormLeft + 22;
constexpr int kPanelTop = kFormTop + 97;

// The plot geometry, worked out independently of the program.
constexpr int kCx = kImageW / 2;
constexpr int kCy = kImageH / 2;
constexpr int kAmplitude = 65;
const double kScaleX = (kImageW - 6) / (4 * M_PI);
int ColumnOf(double X) { return static_cast<int>(std::lround(kScaleX * X + kCx)); }

bool OnPath(const std::string& Program) {
  const char* Path = std::getenv("PATH");
  std::stringstream Dirs(Path != nullptr ? Path : "/usr/bin:/bin");
  std::string Dir;
  while (std::getline(Dirs, Dir, ':')) {
    if (!Dir.empty() && ::access((Dir + "/" + Program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The environment of this process with DISPLAY replaced (or removed when empty).
std::vector<std::string> EnvironmentWithDisplay(const std::string& Display) {
  std::vector<std::string> Env;
  for (char** E = environ; *E != nullptr; ++E) {
    if (std::strncmp(*E, "DISPLAY=", 8) != 0) Env.emplace_back(*E);
  }
  if (!Display.empty()) Env.push_back("DISPLAY=" + Display);
  return Env;
}

// Starts Args[0] (searched on PATH) with the given environment; -1 on failure.
pid_t Spawn(const std::vector<std::string>& Args, const std::vector<std::string>& Env,
            posix_spawn_file_actions_t* Actions = nullptr) {
  std::vector<char*> Argv, Envp;
  for (const std::string& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  for (const std::string& E : Env) Envp.push_back(const_cast<char*>(E.c_str()));
  Envp.push_back(nullptr);
  pid_t Pid = -1;
  if (posix_spawnp(&Pid, Argv[0], Actions, nullptr, Argv.data(), Envp.data()) != 0) return -1;
  return Pid;
}

// Runs a command to its end, its output dropped; its exit status, or -1.
int RunToEnd(const std::vector<std::string>& Args, const std::vector<std::string>& Env) {
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const pid_t Pid = Spawn(Args, Env, &Actions);
  posix_spawn_file_actions_destroy(&Actions);
  if (Pid < 0) return -1;
  int Status = 0;
  if (::waitpid(Pid, &Status, 0) != Pid) return -1;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

void Stop(pid_t& Pid) {
  if (Pid <= 0) return;
  ::kill(Pid, SIGTERM);
  int Status = 0;
  for (int I = 0; I < 50; ++I) {
    if (::waitpid(Pid, &Status, WNOHANG) == Pid) {
      Pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(Pid, SIGKILL);
  ::waitpid(Pid, &Status, 0);
  Pid = -1;
}

struct Rgb {
  int R, G, B;
  bool operator==(const Rgb&) const = default;
};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};

// A screenshot as read from a binary PPM (P6, maxval 255).
class Screenshot {
 public:
  bool Load(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::string Magic;
    int MaxVal = 0;
    In >> Magic >> Width >> Height >> MaxVal;
    if (!In || Magic != "P6" || MaxVal != 255 || Width <= 0 || Height <= 0) return false;
    In.get();  // the one white-space byte before the pixels
    Pixels.resize(static_cast<size_t>(Width) * static_cast<size_t>(Height) * 3);
    In.read(reinterpret_cast<char*>(Pixels.data()), static_cast<std::streamsize>(Pixels.size()));
    return static_cast<size_t>(In.gcount()) == Pixels.size();
  }
  Rgb At(int X, int Y) const {
    const uint8_t* P = &Pixels[(static_cast<size_t>(Y) * static_cast<size_t>(Width) + static_cast<size_t>(X)) * 3];
    return {P[0], P[1], P[2]};
  }
  // A pixel of Image1, in the image's own coordinates.
  Rgb Image(int X, int Y) const { return At(kImageLeft + X, kImageTop + Y); }
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;
};

class DemoWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_STRNE(DEMO_PROGRAM_PATH, "") << "the demonstration program is not built";
    ASSERT_TRUE(OnPath("xdotool") && OnPath("import")) << "xdotool and ImageMagick's import are needed";
    Dir_ = fs::temp_directory_path() / ("demo_window_test_" + std::to_string(::getpid()));
    fs::create_directories(Dir_);
    StartXvfb();
    ASSERT_FALSE(Display_.empty()) << "Xvfb did not start";
    Env_ = EnvironmentWithDisplay(Display_);
    Program_ = Spawn({DEMO_PROGRAM_PATH}, Env_);
    ASSERT_GT(Program_, 0);
    ASSERT_EQ(RunToEnd({"timeout", "30", "xdotool", "search", "--sync", "--name", "Example for TQuorix"}, Env_), 0)
        << "the window did not appear";
  }

  void TearDown() override {
    Stop(Program_);
    Stop(Xvfb_);
    std::error_code Ignored;
    if (!Dir_.empty()) fs::remove_all(Dir_, Ignored);
  }

  // Xvfb picks a free display number itself and writes it to the pipe.
  void StartXvfb() {
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 3);
    Xvfb_ = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                  EnvironmentWithDisplay(""), &Actions);
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Pipe[1]);
    std::string Number;
    pollfd Wait{Pipe[0], POLLIN, 0};
    while (::poll(&Wait, 1, 15000) > 0) {
      char C = 0;
      if (::read(Pipe[0], &C, 1) != 1 || C == '\n') break;
      Number += C;
    }
    ::close(Pipe[0]);
    if (!Number.empty()) Display_ = ":" + Number;
  }

  Screenshot Shoot() {
    Screenshot Shot;
    const std::string Path = (Dir_ / "screen.ppm").string();
    EXPECT_EQ(RunToEnd({"import", "-window", "root", "-depth", "8", Path}, Env_), 0);
    EXPECT_TRUE(Shot.Load(Path));
    return Shot;
  }

  // Screenshots until Ready holds (the server draws asynchronously), at most 15 s.
  Screenshot ShootWhen(const std::function<bool(const Screenshot&)>& Ready) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    Screenshot Shot = Shoot();
    while (!Ready(Shot) && std::chrono::steady_clock::now() < Deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      Shot = Shoot();
    }
    return Shot;
  }

  void Click(int X, int Y) {
    ASSERT_EQ(RunToEnd({"xdotool", "mousemove", std::to_string(X), std::to_string(Y), "click", "1"}, Env_), 0);
  }

  fs::path Dir_;
  std::string Display_;
  std::vector<std::string> Env_;
  pid_t Xvfb_ = -1;
  pid_t Program_ = -1;
};

// Columns (inside the image's frame) of Row that are white.
std::vector<int> WhiteColumns(const Screenshot& Shot, int Row) {
  std::vector<int> Columns;
  for (int X = 1; X < kImageW - 1; ++X) {
    if (Shot.Image(X, Row) == kWhite) Columns.push_back(X);
  }
  return Columns;
}

bool AnyNear(const std::vector<int>& Columns, int Expected, int Slack) {
  for (int C : Columns) {
    if (std::abs(C - Expected) <= Slack) return true;
  }
  return false;
}

TEST_F(DemoWindowTest, WindowShowsTheFormAndPlotsTheSineWhenRB1IsClicked) {
  // At start: the black image with the white cross, the listing in the memo.
  Screenshot Start = ShootWhen([](const Screenshot& S) {
    return S.Image(kCx, 10) == kWhite && S.Image(10, 10) == kBlack && S.At(kMemoLeft + 20, kMemoTop + 200) == kWhite;
  });
  for (int Y = 0; Y < kImageH; Y += 5) {
    SCOPED_TRACE(Y);
    EXPECT_EQ(Start.Image(kCx, Y), kWhite);
    if (Y != kCy) {
      EXPECT_EQ(Start.Image(kCx - 3, Y), kBlack);
    }
  }
  for (int X = 0; X < kImageW; X += 5) {
    SCOPED_TRACE(X);
    EXPECT_EQ(Start.Image(X, kCy), kWhite);
    if (X != kCx) {
      EXPECT_EQ(Start.Image(X, kCy - 30), kBlack);
    }
  }
  // The form's face around the image is neither the image's black nor white.
  const Rgb Face = Start.At(kFormLeft + 4, kFormTop + 4);
  EXPECT_NE(Face, kBlack);
  EXPECT_NE(Face, kWhite);
  EXPECT_EQ(Start.At(kImageLeft - 3, kImageTop + 50), Face);
  // The memo is white with dark text in its first lines; Panel1 shows its caption.
  int MemoDark = 0;
  for (int Y = kMemoTop + 2; Y < kMemoTop + 60; ++Y) {
    for (int X = kMemoLeft + 2; X < kMemoLeft + 150; ++X) {
      const Rgb P = Start.At(X, Y);
      MemoDark += P.R + P.G + P.B < 200;
    }
  }
  EXPECT_GT(MemoDark, 50);
  int PanelDark = 0;
  for (int Y = kPanelTop + 4; Y < kPanelTop + 24; ++Y) {
    for (int X = kPanelLeft + 130; X < kPanelLeft + 200; ++X) {
      const Rgb P = Start.At(X, Y);
      PanelDark += P.R + P.G + P.B < 200;
    }
  }
  EXPECT_GT(PanelDark, 10);

  // "Clear on Draw" is checked at start: RB1 draws a white sine.
  Click(kRB1CentreX, kRB1CentreY);
  const int PeakColumn = ColumnOf(0.5 * M_PI);
  Screenshot Plot = ShootWhen([&](const Screenshot& S) {
    return AnyNear(WhiteColumns(S, kCy - kAmplitude), PeakColumn, 4);
  });
  const std::vector<int> Top = WhiteColumns(Plot, kCy - kAmplitude);
  const std::vector<int> Bottom = WhiteColumns(Plot, kCy + kAmplitude);
  EXPECT_TRUE(AnyNear(Top, ColumnOf(-1.5 * M_PI), 4));
  EXPECT_TRUE(AnyNear(Top, ColumnOf(0.5 * M_PI), 4));
  EXPECT_TRUE(AnyNear(Bottom, ColumnOf(-0.5 * M_PI), 4));
  EXPECT_TRUE(AnyNear(Bottom, ColumnOf(1.5 * M_PI), 4));
  EXPECT_FALSE(AnyNear(Top, ColumnOf(-0.5 * M_PI), 8));
  EXPECT_FALSE(AnyNear(Bottom, ColumnOf(0.5 * M_PI), 8));
  // Nothing above the extremes but the vertical axis.
  EXPECT_EQ(WhiteColumns(Plot, kCy - kAmplitude - 3), std::vector<int>{kCx});
  EXPECT_EQ(Plot.Image(ColumnOf(-M_PI) + 20, kCy + 30), kBlack);
}

// ------------------------------------------------------------------ headless

std::string ReadAll(FILE* Pipe) {
  std::string Text;
  char Buffer[4096];
  size_t Got = 0;
  while ((Got = std::fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) Text.append(Buffer, Got);
  return Text;
}

TEST(DemoHeadlessTest, WithoutADisplayTheProgramPrintsItsTextsAndWritesFourPlots) {
  ASSERT_STRNE(DEMO_PROGRAM_PATH, "") << "the demonstration program is not built";
  const fs::path Dir = fs::temp_directory_path() / ("demo_headless_test_" + std::to_string(::getpid()));
  fs::create_directories(Dir);
  const std::string Command =
      std::string("env -u DISPLAY '") + DEMO_PROGRAM_PATH + "' --output-dir '" + Dir.string() + "'";
  FILE* Pipe = ::popen(Command.c_str(), "r");
  ASSERT_NE(Pipe, nullptr);
  const std::string Out = ReadAll(Pipe);
  const int Status = ::pclose(Pipe);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Out;

  const char* Expected[] = {
      "No display: running headless.",
      "Function : SIN\nNumber of Parameters : 1\nDescription : Returns the sine of the angle x (x in radians).\n",
      "BiCo(49,6) = 13983816\n",
      "answer : 1/BiCo(49,6) = 0.000000071511238\n",
      "Hit OK to start.",
      "Time needed for calculation : ",
      " (times in Hour:Min:Sec:MSec)",
      "Panel1: Fact(1754) = 1.",
  };
  for (const char* Text : Expected) {
    SCOPED_TRACE(Text);
    EXPECT_NE(Out.find(Text), std::string::npos) << Out;
  }
  const char* Formulas[] = {"sin(x)", "cos(x)", "sin(x)*cos(x)", "sqrt(abs(x/2.5))*cos(x)"};
  for (int I = 0; I < 4; ++I) {
    SCOPED_TRACE(Formulas[I]);
    const fs::path Plot = Dir / ("example_plot" + std::to_string(I + 1) + ".png");
    EXPECT_NE(Out.find(std::string("Plot of ") + Formulas[I] + " written to " + Plot.string()), std::string::npos);
    png_image Image;
    std::memset(&Image, 0, sizeof Image);
    Image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&Image, Plot.c_str()), 0) << Image.message;
    EXPECT_EQ(Image.width, static_cast<png_uint_32>(kImageW));
    EXPECT_EQ(Image.height, static_cast<png_uint_32>(kImageH));
    png_image_free(&Image);
  }
  std::error_code Ignored;
  fs::remove_all(Dir, Ignored);
}

}  // namespace
