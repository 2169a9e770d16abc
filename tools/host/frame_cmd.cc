/*
 * Reads data frames from a stream and writes them back as tables, JSON or Arrow files.
 * RunFrameCommand checks the options first, then reads the whole input, and ReadInput picks the
 * format from its first bytes: Arrow, a JSON array, or documents one after another, which
 * SplitDocuments cuts apart. The resulting Input carries the frames and whether they came as an
 * array, which decides the shape of JSON output. Messages go to the error stream, so the output
 * stream holds results only.
 */
#include "host/frame_cmd.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "data/arrow.h"
#include "data/frame_json.h"
#include "data/table_text.h"

namespace tarnix::host {
namespace {

// Returns the usage exit status so that callers can end with it directly.
int Usage(std::ostream& err) {
  err << "usage: tarnix-host frame [--to arrow|json] [--out DIR] [--show] [--rows N] < INPUT\n"
         "  INPUT is a frame JSON document, several documents, a JSON array of documents, or\n"
         "  (with --show) an Arrow IPC file.\n"
         "  --to arrow   write the frame as an Arrow IPC file on standard output (one frame),\n"
         "               or one file per frame into --out DIR (frame-0.arrow, frame-1.arrow, ...)\n"
         "  --to json    write each frame back as a JSON document (a JSON array when the input\n"
         "               was one)\n"
         "  --show       print each frame as a table (at most --rows rows, default 100)\n";
  return 2;
}

// Splits a text of JSON objects written one after another into the objects.
std::vector<std::string_view> SplitDocuments(std::string_view text) {
  // Braces and brackets share one depth counter, and a document ends when it returns to zero:
  // {"a":[1]} {"b":2} gives two views. The views point into text, which must outlive them.
  std::vector<std::string_view> docs;
  int depth = 0;
  bool in_string = false;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string.
        i++;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (depth++ == 0) start = i;
    } else if (c == '}' || c == ']') {
      if (--depth == 0 && start != std::string_view::npos) {
        docs.push_back(text.substr(start, i + 1 - start));
        start = std::string_view::npos;
      }
    } else if (depth == 0 && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      // Stray text between documents: hand it to the reader, which reports it.
      docs.push_back(text.substr(i));
      break;
    }
  }
  // A document cut off by the end of the input is handed on rather than dropped, so the parser
  // gets to see it.
  if (depth > 0 && start != std::string_view::npos) docs.push_back(text.substr(start));
  return docs;
}

struct Input {
  data::Frames frames;
  // Set when the input was a JSON array, so that JSON output can take the same shape.
  bool array = false;
};

base::Result<Input> ReadInput(const std::string& text) {
  Input in;
  // An Arrow file starts with these six bytes, so it is told from JSON before anything is parsed;
  // it gives one frame.
  if (text.size() >= 6 && text.compare(0, 6, "ARROW1") == 0) {
    TARNIX_ASSIGN_OR_RETURN(data::Frame f, data::UnmarshalArrow(text));
    in.frames.push_back(std::make_shared<data::Frame>(std::move(f)));
    return in;
  }
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return base::Error::New("no frame on standard input");
  if (text[first] == '[') {
    in.array = true;
    TARNIX_ASSIGN_OR_RETURN(in.frames, data::UnmarshalFramesJSON(text));
    return in;
  }
  for (std::string_view doc : SplitDocuments(text)) {
    auto f = std::make_shared<data::Frame>();
    // One bad document fails the whole input; the frames read before it are discarded.
    TARNIX_RETURN_IF_ERROR(data::UnmarshalJSON(doc, f.get()));
    in.frames.push_back(std::move(f));
  }
  return in;
}

}  // namespace

int RunFrameCommand(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
  std::string to, out_dir;
  bool show = false;
  size_t rows = 100;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    // An option given last, without its value, falls through to the usage text.
    if ((a == "--to" || a == "--out" || a == "--rows") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--to") {
        to = v;
      } else if (a == "--out") {
        out_dir = v;
      } else {
        try {
          rows = std::stoul(v);
        } catch (const std::exception&) {
          return Usage(err);
        }
      }
    } else if (a == "--show") {
      show = true;
    } else {
      return Usage(err);
    }
  }
  if ((to.empty() && !show) || (!to.empty() && to != "arrow" && to != "json")) return Usage(err);

  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto input = ReadInput(text);
  if (!input.ok()) {
    err << "tarnix-host frame: " << input.error().Message() << "\n";
    return 1;
  }
  const data::Frames& frames = input->frames;

  // Tables come first, on the same stream as any converted output that follows.
  if (show) {
    for (const auto& f : frames) out << data::FrameTable(*f, rows);
  }
  if (to == "json") {
    if (input->array) {
      auto doc = data::MarshalJSON(frames);
      if (!doc.ok()) {
        err << "tarnix-host frame: " << doc.error().Message() << "\n";
        return 1;
      }
      out << *doc << "\n";
    } else {
      for (const auto& f : frames) {
        auto doc = data::MarshalJSON(*f);
        if (!doc.ok()) {
          err << "tarnix-host frame: " << doc.error().Message() << "\n";
          return 1;
        }
        out << *doc << "\n";
      }
    }
  } else if (to == "arrow") {
    // Standard output takes exactly one Arrow file, so zero frames are refused here just like
    // several.
    if (out_dir.empty() && frames.size() != 1) {
      err << "tarnix-host frame: " << frames.size()
          << " frames on standard input: give --out DIR to write one file per frame\n";
      return 1;
    }
    // Everything is encoded before the first file is written, so an encoding error leaves no files
    // behind.
    auto files = data::MarshalArrow(frames);
    if (!files.ok()) {
      err << "tarnix-host frame: " << files.error().Message() << "\n";
      return 1;
    }
    if (out_dir.empty()) {
      out.write((*files)[0].data(), static_cast<std::streamsize>((*files)[0].size()));
    } else {
      std::error_code ec;
      std::filesystem::create_directories(out_dir, ec);
      if (ec) {
        err << "tarnix-host frame: " << out_dir << ": " << ec.message() << "\n";
        return 1;
      }
      // Each path is printed after its file is written; a later failure leaves the earlier files
      // in place.
      for (size_t i = 0; i < files->size(); i++) {
        std::filesystem::path p =
            std::filesystem::path(out_dir) / ("frame-" + std::to_string(i) + ".arrow");
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write((*files)[i].data(), static_cast<std::streamsize>((*files)[i].size()));
        if (!f) {
          err << "tarnix-host frame: cannot write " << p.string() << "\n";
          return 1;
        }
        out << p.string() << "\n";
      }
    }
  }
  out.flush();
  return 0;
}

int RunFrameCommand(int argc, char** argv) {
  // Has to come before any input or output on the standard streams; later its effect is
  // implementation-defined.
  std::ios::sync_with_stdio(false);
  return RunFrameCommand(argc, argv, std::cin, std::cout, std::cerr);
}

}  // namespace tarnix::host
