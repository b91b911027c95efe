/*
 * Turns the renderer's command-line arguments into an Options value and supplies its usage text.
 * parse_options reads the arguments once, left to right. Each option takes its value either after
 * an attached '=' or from the next argument, both through the value lambda. After the loop it
 * checks the options together: the demo size against an input file, the default channel order for
 * the host, whether the host carries that depth and order, and that an output is named. Every
 * refusal, including --help, is thrown as a Usage_Error.
 */
#include "options.h"

#include <cctype>
#include <charconv>

namespace lumbrix {

namespace {

// from_chars must use up the whole text, and the result must fall within [min, max]. It accepts no
// leading blank or '+', so "", " 4", "+4" and "12abc" are all refused. A number too large for
// int64_t sets an errc and is refused too. With min 1, "0" parses but is refused.
int64_t parse_count(const std::string& option, const std::string& text, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || rest != end || value < min || value > max) {
    throw Usage_Error(option + " takes a whole number from " + std::to_string(min) + " to " +
                      std::to_string(max) + ", not '" + text + "'");
  }
  return value;
}

// Only spaces and tabs are dropped, from both ends. Text that is all blanks gives "". Otherwise
// find_last_not_of must find a character at or after first, so the length is at least 1.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// NAME=VALUE with the blanks around either part dropped.
std::pair<std::string, std::string> split_assignment(const std::string& option,
                                                     const std::string& text,
                                                     const std::string& value_name) {
  // Text without '=' leaves name empty, and the throw below happens before equals + 1 could be
  // used on npos. Only the first '=' splits, so "a=b=c" gives name "a" and value "b=c".
  const size_t equals = text.find('=');
  const std::string name = equals == std::string::npos ? "" : trimmed(text.substr(0, equals));
  if (name.empty()) {
    throw Usage_Error(option + " takes NAME=" + value_name + ", not '" + text + "'");
  }
  std::string value = trimmed(text.substr(equals + 1));
  if (value.empty()) {
    throw Usage_Error(option + " '" + text + "' names no " + lower_case(value_name));
  }
  return {name, value};
}

}  // namespace

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
// which is undefined.
std::string lower_case(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// After Effects takes ARGB at any depth but BGRA only at 32 bits. The other host takes BGRA at any
// depth but ARGB only at 8 bits. For example, premiere with 16 bits and argb gives false.
bool host_carries(Host_Kind host, int bits, Channel_Order order) {
  if (host == Host_Kind::after_effects) {
    return order == Channel_Order::argb || bits == 32;
  }
  return order == Channel_Order::bgra || bits == 8;
}

Options parse_options(const std::vector<std::string>& arguments) {
  Options options;
  bool output_given = false;
  bool demo_size_given = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    // --option=VALUE is --option VALUE.
    std::string argument = arguments[i];
    std::string attached;
    bool has_attached = false;
    // Only arguments starting with "--" are split at their first '='. "-o=x" is not split, and it
    // then falls through to the unknown-option branch.
    if (argument.rfind("--", 0) == 0 && argument.find('=') != std::string::npos) {
      has_attached = true;
      attached = argument.substr(argument.find('=') + 1);
      argument.resize(argument.find('='));
    }
    // Hands out the attached value once and clears has_attached. Otherwise it consumes the next
    // argument by advancing i, so that argument is never read as an option or as the input. If no
    // argument is left, it throws.
    auto value = [&]() -> const std::string& {
      if (has_attached) {
        has_attached = false;
        return attached;
      }
      if (i + 1 >= arguments.size()) {
        throw Usage_Error(argument + " needs a value");
      }
      return arguments[++i];
    };

    if (argument == "-o" || argument == "--output") {
      const std::string& output = value();
      // A second -o is refused even when it names the same file.
      if (output_given) {
        throw Usage_Error("one output file at most: '" + options.output + "' and '" + output + "'");
      }
      options.output = output;
      output_given = true;
    } else if (argument == "--host") {
      const std::string& host = value();
      if (host == "ae" || host == "aftereffects") {
        options.host = Host_Kind::after_effects;
      } else if (host == "pr" || host == "premiere") {
        options.host = Host_Kind::premiere_pro;
      } else {
        throw Usage_Error("--host takes ae or premiere, not '" + host + "'");
      }
    } else if (argument == "--bits") {
      const std::string& bits = value();
      if (bits == "8" || bits == "16" || bits == "32") {
        // stoi only ever sees one of the three strings accepted above.
        options.bits = std::stoi(bits);
      } else {
        throw Usage_Error("--bits takes 8, 16 or 32, not '" + bits + "'");
      }
    } else if (argument == "--order") {
      const std::string& order = value();
      if (order == "argb") {
        options.order = Channel_Order::argb;
      } else if (order == "bgra") {
        options.order = Channel_Order::bgra;
      } else {
        throw Usage_Error("--order takes argb or bgra, not '" + order + "'");
      }
      // Records that the order was chosen, so the host's default after the loop does not override
      // it.
      options.order_given = true;
    } else if (argument == "--threads") {
      options.threads = parse_count(argument, value(), 1, 1024);
    } else if (argument == "--classic") {
      options.classic_render = true;
    } else if (argument == "--list-params") {
      options.list_params = true;
    } else if (argument == "--version") {
      options.version = true;
    } else if (argument == "--png-compression") {
      const std::string& compression = value();
      if (compression == "fast") {
        options.png_compression = Png_Compression::fast;
      } else if (compression == "smallest") {
        options.png_compression = Png_Compression::smallest;
      } else {
        throw Usage_Error("--png-compression takes fast or smallest, not '" + compression + "'");
      }
    } else if (argument == "--timing") {
      options.timing = true;
    } else if (argument == "--quiet") {
      options.progress = false;
    } else if (argument == "--demo-size") {
      const std::string& size = value();
      // Splits at the first lowercase 'x'. "960x540" gives 960 and 540. "960X540" has no 'x' and
      // is refused. "960x" leaves an empty height, which parse_count refuses.
      const size_t x = size.find('x');
      if (x == std::string::npos) {
        throw Usage_Error("--demo-size takes WIDTHxHEIGHT, not '" + size + "'");
      }
      options.demo_width = parse_count(argument, size.substr(0, x), 1, 16384);
      options.demo_height = parse_count(argument, size.substr(x + 1), 1, 16384);
      demo_size_given = true;
    } else if (argument == "--set") {
      options.settings.push_back(split_assignment(argument, value(), "VALUE"));
    } else if (argument == "--layer") {
      options.layers.push_back(split_assignment(argument, value(), "FILE"));
    } else if (argument == "-h" || argument == "--help") {
      // Help is reported as a Usage_Error with an empty message.
      throw Usage_Error("");
    } else if (!argument.empty() && argument[0] == '-') {
      throw Usage_Error("unknown option " + argument);
    } else if (options.input.empty()) {
      options.input = argument;
    } else {
      throw Usage_Error("one input file at most: '" + options.input + "' and '" + argument + "'");
    }
    // An option that takes no value leaves has_attached set, so "--quiet=1" or "--classic=yes" is
    // refused here. value() clears the flag for every option that reads it.
    if (has_attached) {
      throw Usage_Error(argument + " takes no value");
    }
  }

  // Checked after the loop, so the order of --demo-size and the input on the command line does not
  // matter.
  if (demo_size_given && !options.input.empty()) {
    throw Usage_Error("--demo-size sizes the demo scene only; the input file '" + options.input +
                      "' keeps its own size");
  }
  // The default order is argb for After Effects and bgra otherwise. host_carries accepts either
  // pairing at any depth, so only an explicit --order can fail the check below.
  if (!options.order_given) {
    options.order =
        options.host == Host_Kind::after_effects ? Channel_Order::argb : Channel_Order::bgra;
  }
  if (!host_carries(options.host, options.bits, options.order)) {
    throw Usage_Error(
        std::string(options.host == Host_Kind::after_effects ? "After Effects" : "Premiere Pro") +
        " carries no " + std::to_string(options.bits) + "-bit " +
        (options.order == Channel_Order::argb ? "ARGB" : "BGRA") + " frames");
  }
  // Listing parameters or printing the version needs no output file. Every other run needs -o.
  if (!options.list_params && !options.version && options.output.empty()) {
    throw Usage_Error("no output file: give -o OUTPUT");
  }
  return options;
}

std::string usage_text() {
  return "usage: lumbrix-render [INPUT] -o OUTPUT [options]\n"
         "Renders INPUT (PNG or OpenEXR) through the Lumbrix plug-in, or the built-in demo\n"
         "scene when no INPUT is given, and writes OUTPUT (.png or .exr).\n"
         "\n"
         "  -o, --output FILE      the image to write (also --output=FILE)\n"
         "  --set NAME=VALUE       set a parameter: NAME as --list-params prints it (any\n"
         "                         case; GROUP/NAME where names repeat), slot:N or id:N;\n"
         "                         popups take their item text, checkboxes on/off, points\n"
         "                         X,Y in pixels or percent of the frame (50%,50%),\n"
         "                         colours R,G,B\n"
         "  --layer NAME=FILE      give a layer parameter an image file\n"
         "  --host ae|premiere     the host to play (default ae)\n"
         "  --bits 8|16|32         channel depth of the frame (default 32, float)\n"
         "  --order argb|bgra      channel order (default: the host's own)\n"
         "  --threads N            threads for rendering and files (default: one for each\n"
         "                         processor it may use, within its groups' CPU quota)\n"
         "  --classic              use the classic render command instead of smart render\n"
         "  --png-compression fast|smallest\n"
         "                         fast (default) or smallest file, several times slower\n"
         "  --demo-size WxH        size of the demo scene (default 960x540)\n"
         "  --timing               print the timing report of the render\n"
         "  --quiet                no progress or times on stderr\n"
         "  --list-params          list the parameters the plug-in declares\n"
         "  --version              print the version and the vector level of the row loops\n"
         "\n"
         "The format comes from OUTPUT's name, so /dev/stdout, /dev/null and /dev/fd/N\n"
         "are written through a link whose name ends in .png or .exr:\n"
         "  ln -s /dev/stdout out.png && lumbrix-render -o out.png\n"
         "\n"
         "Environment: LUMBRIX_PLUGIN names the plug-in to load (by default the one\n"
         "built or installed beside the renderer); LUMBRIX_VECTOR_LEVEL=plain|avx2|avx512\n"
         "holds the row loops to that level or lower (by default the widest the processor\n"
         "has); --timing makes its folder in TMPDIR (by default /tmp).\n"
         "\n"
         "Exit codes: 0 done; 2 a bad command line, input or output file; 1 the plug-in\n"
         "failed or the render needs more memory than there is.\n";
}

}  // namespace lumbrix
