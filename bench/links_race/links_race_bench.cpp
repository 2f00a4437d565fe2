// Each race: one thread plants a link (or swaps a folder for a link in one step) as fast as it
// can while the program's own code writes, reads or removes at that name. Printed per race: the
// attempts, how many succeeded or were refused, the plants or swaps made, and how many touched
// the outside (must be 0).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices/system_audio_writer.hpp"
#include "recording/checkpoint_recovery.hpp"
#include "recording/encode.hpp"
#include "recording/wav_track.hpp"
#include "support/beneath.hpp"
#include "support/fs_util.hpp"

namespace {

namespace fsys = std::filesystem;
using namespace vl;

std::string slurp(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fsys::path& file, const std::string& bytes) {
  fsys::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

struct Figures {
  long done = 0, refused = 0, outside = 0;
  std::atomic<long> moves{0};
};

void report(const char* race, long attempts, const Figures& f) {
  std::cout << race << ": " << attempts << " attempts, " << f.done << " done, " << f.refused << " refused, "
            << f.moves.load() << " plants or swaps, " << f.outside << " touched outside\n";
}

// Runs `attempt` `attempts` times while `move` runs in a loop on another thread, reports the
// figures and answers how many attempts touched the outside file.
long race(long attempts, const std::function<void()>& move, const std::function<void(Figures&)>& attempt,
          const char* name) {
  Figures f;
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    while (!stop.load()) {
      move();
      ++f.moves;
    }
  });
  for (long i = 0; i < attempts; ++i) attempt(f);
  stop = true;
  mover.join();
  report(name, attempts, f);
  return f.outside;
}

}  // namespace

int main(int argc, char** argv) {
  const long attempts = argc > 1 ? std::atol(argv[1]) : 10000;
  // Recovery runs ffmpeg at each attempt: a tenth of the others' unless given.
  const long recovery_attempts = argc > 2 ? std::atol(argv[2]) : std::max(1L, attempts / 10);
  char pattern[] = "/tmp/links-race-XXXXXX";
  const fsys::path root = ::mkdtemp(pattern);
  const fsys::path meeting = root / "recordings" / "Weekly";
  const fsys::path outside = root / "outside" / "precious.wav";
  const std::string precious(4096, 'p');
  put(outside, precious);
  fsys::create_directories(meeting / ".checkpoints");
  long total_outside = 0;

  // A name the recorder, an import or Transcribe again writes, with a second name or a link of the
  // outside file planted at it again and again.
  const auto plant_at = [&](const fsys::path& at, bool hard) {
    return [&, at, hard] {
      if (hard) (void)::link(outside.c_str(), at.c_str());
      else (void)::symlink(outside.c_str(), at.c_str());
    };
  };
  const auto check_outside = [&](Figures& f) {
    // Its bytes are the measure: planted names left standing add to its link count, not to it.
    if (slurp(outside) != precious) ++f.outside;
  };
  {
    total_outside += race(attempts, plant_at(meeting / ".metadata.json.tmp", true),
         [&](Figures& g) {
           if (fs::write_file_atomic(meeting / "metadata.json", "{}", {.temporary_name = ".metadata.json.tmp"})) ++g.done;
           else ++g.refused;
           check_outside(g);
         },
         "metadata temporary (hard links)");
  }
  {
    total_outside += race(attempts, plant_at(meeting / "audio_system.wav", false),
         [&](Figures& g) {
           const std::vector<float> block(160, 0.5f);
           auto w = audio::SystemAudioWriter::create(meeting, 16000);
           if (w && w->write(block) && w->finalize()) ++g.done;
           else ++g.refused;
           check_outside(g);
         },
         "system track (links)");
  }
  {
    total_outside += race(attempts, plant_at(meeting / "audio.wav", true),
         [&](Figures& g) {
           auto made = fs::create_new_in_folder(meeting / "audio.wav");
           if (made && fs::write_all(made->get(), "copy")) ++g.done;
           else ++g.refused;
           check_outside(g);
         },
         "import copy (hard links)");
  }
  {
    // Transcribe again opens the audio beneath the folder: an open that handed out the outside
    // file would count.
    put(meeting / "audio.mp4", "recording");
    fsys::create_symlink(outside, meeting / "audio.link");
    struct stat theirs {};
    ::stat(outside.c_str(), &theirs);
    const fsys::path a = meeting / "audio.mp4", b = meeting / "audio.link";
    total_outside += race(attempts, [&] { (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE); },
         [&](Figures& g) {
           auto opened = fs::open_in_folder(a);
           if (!opened) {
             ++g.refused;
             return;
           }
           ++g.done;
           struct stat info {};
           if (::fstat(opened->get(), &info) == 0 && info.st_ino == theirs.st_ino) ++g.outside;
         },
         "Transcribe again's audio (swapped with a link)");
  }
  {
    // Recovery with one checkpoint swapped with a link to outside audio.
    const fsys::path sample = root / "tone.mp4";
    std::vector<float> tone(4800, 0.2f);
    (void)audio::encode_audio_to_mp4({reinterpret_cast<const std::uint8_t*>(tone.data()), tone.size() * sizeof(float)}, 48000, 1,
                                     sample);
    const fsys::path theirs = root / "outside" / "theirs.mp4";
    fsys::copy_file(sample, theirs);
    const std::string their_bytes = slurp(theirs);
    const fsys::path dir = meeting / ".checkpoints";
    fsys::copy_file(sample, dir / "audio_chunk_000.mp4");
    fsys::copy_file(sample, dir / "audio_chunk_001.mp4");
    fsys::create_symlink(theirs, dir / "theirs.link");
    const fsys::path a = dir / "audio_chunk_001.mp4", b = dir / "theirs.link";
    const long recoveries = recovery_attempts;
    total_outside += race(recoveries, [&] { (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE); },
         [&](Figures& g) {
           auto recovered = audio::recover_audio_from_checkpoints(meeting);
           if (recovered && recovered->status == "success") ++g.done;
           else ++g.refused;
           // Joined outside audio would make the result longer than the two own checkpoints.
           if (recovered && recovered->chunk_count > 2) ++g.outside;
           if (slurp(theirs) != their_bytes) ++g.outside;
         },
         "recovery (a checkpoint swapped with a link)");
  }
  {
    // Clean-up with the meeting folder swapped for a link to a decoy whose checkpoints are outside.
    const fsys::path decoy = root / "outside" / "decoy";
    put(decoy / ".checkpoints" / "audio_chunk_000.mp4", "outside");
    const fsys::path link = meeting.parent_path() / "Weekly.link";
    fsys::create_directory_symlink(decoy, link);
    // The real folder by its descriptor, wherever the swaps have put its name.
    auto real = fs::open_folder(meeting);
    if (!real) return 2;
    total_outside += race(attempts, [&] { (void)::renameat2(AT_FDCWD, meeting.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE); },
         [&](Figures& g) {
           if (auto own = fs::open_folder_beneath(real->get(), ".checkpoints", true))
             if (auto made = fs::create_new_beneath(own->get(), "audio_chunk_000.mp4")) (void)fs::write_all(made->get(), "own");
           if (audio::cleanup_checkpoints(meeting)) ++g.done;
           else ++g.refused;
           if (slurp(decoy / ".checkpoints" / "audio_chunk_000.mp4") != "outside") ++g.outside;
         },
         "clean-up (the folder swapped with a link)");
  }
  std::error_code ec;
  fsys::remove_all(root, ec);
  std::cout << (total_outside == 0 ? "none outside\n" : "SOMETHING OUTSIDE WAS TOUCHED\n");
  return total_outside == 0 ? 0 : 1;
}
