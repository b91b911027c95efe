/*
 * Turns typed parameter settings into values in a Parameter_Store, and lists the store's
 * parameters. find_slot resolves a key ("slot:N", "id:N", a bare name or GROUP/NAME) to a slot,
 * comparing names folded to lower case with single blanks. apply_setting then reads the value by
 * the parameter's type, checks it against the definition's limits and stores it through the
 * store's setters. Every refusal is a Usage_Error, and up to three near spellings are offered when
 * a name or popup item matches nothing. describe_parameters writes one line per slot with its
 * kind, label, default and range or items.
 */
#include "param_setting.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "options.h"
#include "split.h"

namespace lumbrix {

namespace {

using brel::sim::Parameter_Store;

std::string name_of(const PF_ParamDef& definition) {
  // The name is a fixed-size char array that need not end in a NUL; strnlen stops at its size, so
  // a full array is read whole without running past it.
  return std::string(definition.name, strnlen(definition.name, sizeof definition.name));
}

std::string label_of(const Parameter_Store::Stored_Param& p) {
  // A parameter in no group is labelled by its name alone, any other as "group/name".
  return p.group.empty() ? name_of(p.definition) : p.group + "/" + name_of(p.definition);
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  // Empty text, or text of blanks and tabs only, gives "" rather than a substr starting at npos.
  if (first == std::string::npos) {
    return "";
  }
  // The length runs from the first to the last non-blank inclusive: in "  ab " first is 2 and last
  // is 3, giving the 2 characters "ab".
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Names and items as typed: without case, surrounding blanks or the quotes --list-params
// prints around them, runs of blanks counting as one.
std::string folded_name(const std::string& text) {
  std::string name = trimmed(text);
  // Quotes are stripped only as a pair at both ends, and the inside is trimmed again; a lone quote
  // stays part of the name.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    name = trimmed(name.substr(1, name.size() - 2));
  }
  std::string out;
  for (const char c : name) {
    // A blank is kept only after a non-blank, so a run becomes one space and, the text being
    // trimmed, none leads or trails: "  Blur \t Size " folds to "blur size".
    if (c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ') {
        out += ' ';
      }
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// Group headings also without blanks and underscores: "Direct_Light" is "direct light".
std::string folded_group(const std::string& text) {
  std::string out;
  for (const char c : folded_name(text)) {
    // Spaces and underscores are dropped after folding, so "Direct_Light", "direct light" and
    // "DIRECT LIGHT" all become "directlight".
    if (c != ' ' && c != '_') {
      out += c;
    }
  }
  return out;
}

size_t edit_distance(const std::string& a, const std::string& b) {
  // Levenshtein distance kept in one row: after pass i, row[j] is the distance between the first i
  // characters of a and the first j of b, and `diagonal` holds the previous pass's row[j-1]. For
  // example, "radus" and "radius" are 1 apart.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // Deleting from a, inserting into a, or replacing one character (free when the two match).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The candidates nearest to `typed` (at most three, none far off), as "a", "b" or "c".
std::string closest(const std::string& typed, const std::vector<std::string>& candidates) {
  const std::string key = folded_name(typed);
  // The allowed distance grows with the key: at least 2, and a third of its length from six
  // characters on; a 5-letter key allows 2, a 12-letter key allows 4.
  const size_t limit = std::max<size_t>(2, key.size() / 3);
  std::vector<std::pair<size_t, std::string>> near;
  for (const std::string& candidate : candidates) {
    const size_t distance = edit_distance(key, folded_name(candidate));
    // The same text may come twice (find_slot passes both label and name, equal for a parameter in
    // no group), so a candidate already kept is skipped.
    if (distance <= limit && std::none_of(near.begin(), near.end(),
                                          [&](const auto& n) { return n.second == candidate; })) {
      near.emplace_back(distance, candidate);
    }
  }
  // The sort is stable, so candidates equally near stay in the order they were given.
  std::stable_sort(near.begin(), near.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  near.resize(std::min<size_t>(near.size(), 3));
  std::string text;
  for (size_t i = 0; i < near.size(); ++i) {
    // With three candidates this gives "a", "b" or "c"; with two, "a" or "b"; with one, just "a".
    text += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + ("\"" + near[i].second + "\"");
  }
  return text;
}

std::vector<std::string> popup_items(const Parameter_Store::Stored_Param& p) {
  std::vector<std::string> items;
  std::string item;
  // Items are split at each '|'. An empty item between two bars is kept, but nothing follows a
  // final bar, and an empty list gives no items: "A||B|" gives "A", "" and "B".
  for (const char c : p.popup_names) {
    if (c == '|') {
      items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) {
    items.push_back(item);
  }
  return items;
}

double parse_number(const std::string& label, const std::string& text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  // The whole text must be read: "", " 2", "1.5x" and a leading '+' are refused by from_chars.
  // Infinity and NaN parse but are refused as not finite.
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || rest != end || !std::isfinite(value)) {
    throw Usage_Error("\"" + label + "\" takes a number, not '" + text + "'");
  }
  return value;
}

// A point coordinate in pixels, or in percent of the layer's side ("50%").
double parse_coordinate(const std::string& label, const std::string& typed, int64_t side) {
  const std::string text = trimmed(typed);
  if (!text.empty() && text.back() == '%') {
    // "50%" of a 640-pixel side gives 320.0; a percentage is not rounded to whole pixels.
    return parse_number(label, trimmed(text.substr(0, text.size() - 1))) / 100.0 *
           static_cast<double>(side);
  }
  return parse_number(label, text);
}

// Numbers with as many digits as it takes to tell them apart: the shortest text that reads back
// as the same value of their own type. Whole doubles (the host's integer limits, pixels) are
// written out in full.
std::string number_text(double value) {
  char text[400];
  // Whole values below 1e15 are written in fixed notation, so 1e10 prints as "10000000000" rather
  // than the shorter "1e+10"; the 400-character buffer holds any such text.
  const bool whole = std::fabs(value) < 1e15 && value == std::floor(value);
  const auto end = whole ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed)
                         : std::to_chars(text, text + sizeof text, value);
  return std::string(text, end.ptr);
}

std::string number_text(float value) {
  char text[64];
  // Shortest text for the float itself, so a limit held as 0.1f prints "0.1", not the digits of
  // its value widened to double.
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Refuses a value beyond the limits. The comparison is made with the value rounded to the
// precision the host keeps the limits in (`rounded`), so each limit, printed and typed back,
// is accepted; the message shows the value as typed.
template <class Limit>
void check_range(const std::string& label, double value, Limit rounded, Limit min, Limit max) {
  // Compared in the limits' own type. With a float minimum of 0.1f, whose exact value lies a
  // little above 0.1, a typed 0.1 compared as a double would be refused; rounded to 0.1f it is
  // accepted.
  if (rounded < min || rounded > max) {
    throw Usage_Error("\"" + label + "\" takes values from " + number_text(min) + " to " +
                      number_text(max) + ", not " + number_text(value));
  }
}

void check_range(const std::string& label, double value, double min, double max) {
  // For whole-number and double limits the value is compared as it is.
  check_range(label, value, value, min, max);
}

// The float nearest to `value`, infinite beyond the largest: a float slider's limits are floats.
float to_float(double value) {
  // Halfway between the largest float and the next power of two, where rounding overflows.
  constexpr double overflow = 0x1.ffffffp127;
  // The cast is made only where rounding stays within the float range; anything at or past
  // `overflow` becomes infinity of its sign, which check_range then refuses.
  return std::fabs(value) < overflow ? static_cast<float>(value)
                                     : std::copysign(std::numeric_limits<float>::infinity(), value);
}

double fixed_to_double(PF_Fixed value) {
  // PF_Fixed is 16.16 fixed point: 98304 (0x18000) is 1.5.
  return value / 65536.0;
}

}  // namespace

std::vector<std::string> popup_items(const Parameter_Store& store, int32_t slot) {
  return popup_items(store.at(slot));
}

std::string current_item(const Parameter_Store& store, int32_t slot) {
  const Parameter_Store::Stored_Param& p = store.at(slot);
  const std::vector<std::string> items = popup_items(p);
  // The popup's value counts items from 1; 0, a negative value or one past the last item gives "".
  const int32_t index = p.value.pd.value - 1;
  return index >= 0 && index < static_cast<int32_t>(items.size()) ? items[index] : "";
}

std::string label_of(const Parameter_Store& store, int32_t slot) {
  return label_of(store.at(slot));
}

int32_t find_slot(const Parameter_Store& store, const std::string& typed) {
  const std::string key = trimmed(typed);
  try {
    for (const auto& [prefix, by_id] : {std::pair{"slot:", false}, std::pair{"id:", true}}) {
      // The prefix is matched at the start of the lower-cased key, and the number is read after
      // it, trimmed.
      if (lower_case(key).rfind(prefix, 0) == 0) {
        const std::string digits = trimmed(key.substr(std::strlen(prefix)));
        int32_t number = 0;
        const auto [rest, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // The rest must be a whole int32_t and nothing more: "slot:", "slot:3x" and a number
        // beyond int32_t's range are refused.
        if (digits.empty() || error != std::errc() || rest != digits.data() + digits.size()) {
          throw Usage_Error("'" + key + "' needs a whole number after " + prefix);
        }
        // A Sim_Error from the store's lookup of that slot or id is passed on as a Usage_Error
        // with the same message.
        return by_id ? store.slot(brel::sim::Id{number}) : store.slot(brel::sim::Slot{number});
      }
    }
  } catch (const brel::sim::Sim_Error& e) {
    throw Usage_Error(e.what());
  }

  // The bare name first (names may hold a '/'), then GROUP/NAME.
  const std::string name = folded_name(key);
  std::vector<int32_t> found;
  for (int32_t slot = 0; slot < store.size(); ++slot) {
    if (folded_name(name_of(store.at(slot).definition)) == name) {
      found.push_back(slot);
    }
  }
  // Only when no bare name matched is the key split at its last '/', so a parameter whose own name
  // holds a '/' wins over a group reading.
  const size_t divider = name.rfind('/');
  if (found.empty() && divider != std::string::npos) {
    const std::string group = folded_group(name.substr(0, divider));
    const std::string bare = folded_name(name.substr(divider + 1));
    for (int32_t slot = 0; slot < store.size(); ++slot) {
      const Parameter_Store::Stored_Param& p = store.at(slot);
      if (folded_name(name_of(p.definition)) == bare && folded_group(p.group) == group) {
        found.push_back(slot);
      }
    }
  }
  // Exactly one match is the answer; several (the same name in two groups) are listed with their
  // labels and slots so the user can name one.
  if (found.size() == 1) {
    return found.front();
  }
  if (found.empty()) {
    std::vector<std::string> labels;
    for (int32_t slot = 0; slot < store.size(); ++slot) {
      // Unnamed parameters are offered to no one; each named one offers both its label and its
      // bare name as spellings.
      if (!name_of(store.at(slot).definition).empty()) {
        labels.push_back(label_of(store.at(slot)));
        labels.push_back(name_of(store.at(slot).definition));
      }
    }
    const std::string near = closest(key, labels);
    throw Usage_Error(
        "no parameter is named \"" + key + "\"" +
        (near.empty() ? " (--list-params lists them)" : "; did you mean " + near + "?"));
  }
  std::string text = "the name \"" + key + "\" is ambiguous; choose one of:";
  for (const int32_t slot : found) {
    text += " \"" + label_of(store.at(slot)) + "\" (slot " + std::to_string(slot) + ")";
  }
  throw Usage_Error(text);
}

void apply_setting(Parameter_Store& store, const std::string& key, const std::string& typed,
                   int64_t layer_width, int64_t layer_height) {
  const std::string value = trimmed(typed);
  const int32_t slot = find_slot(store, key);
  const Parameter_Store::Stored_Param& p = store.at(slot);
  const PF_ParamDef& definition = p.definition;
  const std::string label = label_of(p);
  const brel::sim::Slot at{slot};

  switch (definition.param_type) {
    case PF_Param_SLIDER: {
      const double number = parse_number(label, value);
      // Sliders take whole numbers only: "2.5" is refused before any range is checked.
      if (number != std::floor(number)) {
        throw Usage_Error("\"" + label + "\" takes a whole number, not '" + value + "'");
      }
      check_range(label, number, definition.u.sd.valid_min, definition.u.sd.valid_max);
      store.set_int(at, static_cast<int32_t>(number));
      return;
    }
    case PF_Param_FLOAT_SLIDER: {
      const double number = parse_number(label, value);
      const float min = definition.u.fs_d.valid_min;
      const float max = definition.u.fs_d.valid_max;
      // The typed value is compared as the nearest float against the float limits, then stored as
      // a double clamped to them.
      check_range(label, number, to_float(number), min, max);
      // A value that rounds to a limit is that limit, as the host holds it.
      store.set_float(at, std::clamp(number, double{min}, double{max}));
      return;
    }
    case PF_Param_ANGLE: {
      const double degrees = parse_number(label, value);
      // Beyond this the host's 16.16 degrees overflow.
      check_range(label, degrees, -32767.0, 32767.0);
      // The definition's own limits are checked only when the minimum lies below the maximum;
      // otherwise only the overflow bound above applies.
      if (definition.u.ad.valid_min < definition.u.ad.valid_max) {
        // Compared in the host's steps of 1/65536 degree.
        check_range(label, degrees, std::round(degrees * 65536.0) / 65536.0,
                    fixed_to_double(definition.u.ad.valid_min),
                    fixed_to_double(definition.u.ad.valid_max));
      }
      store.set_angle(at, degrees);
      return;
    }
    case PF_Param_CHECKBOX: {
      // Answers are folded first, so "ON", " Yes " and "False" are all read.
      const std::string answer = folded_name(value);
      if (answer == "on" || answer == "true" || answer == "1" || answer == "yes") {
        store.set_checkbox(at, true);
      } else if (answer == "off" || answer == "false" || answer == "0" || answer == "no") {
        store.set_checkbox(at, false);
      } else {
        throw Usage_Error("\"" + label + "\" takes on or off, not '" + value + "'");
      }
      return;
    }
    case PF_Param_POPUP: {
      const std::vector<std::string> items = popup_items(p);
      const auto found = std::find_if(items.begin(), items.end(), [&](const std::string& item) {
        // Items are matched folded on both sides, so "soft  light" selects "Soft Light".
        return folded_name(item) == folded_name(value);
      });
      if (found == items.end()) {
        std::string choices;
        for (const std::string& item : items) {
          choices += (choices.empty() ? "\"" : ", \"") + item + "\"";
        }
        const std::string near = closest(value, items);
        throw Usage_Error("\"" + label + "\" has no item \"" + value + "\"; " +
                          (near.empty() ? "" : "did you mean " + near + "? ") + "choose one of " +
                          choices);
      }
      // The item is passed by its position from zero in the split list.
      store.set_popup(at, static_cast<int32_t>(found - items.begin()));
      return;
    }
    case PF_Param_POINT: {
      // Exactly two parts; X is measured against the layer's width and Y against its height, each
      // in pixels or percent.
      const std::vector<std::string> parts = split(value, ',');
      if (parts.size() != 2) {
        throw Usage_Error("\"" + label + "\" takes X,Y in pixels or percent, not '" + value + "'");
      }
      const double x = parse_coordinate(label, parts[0], layer_width);
      const double y = parse_coordinate(label, parts[1], layer_height);
      check_range(label, x, -32767.0, 32767.0);
      check_range(label, y, -32767.0, 32767.0);
      store.set_point(at, x, y);
      return;
    }
    case PF_Param_COLOR: {
      const std::vector<std::string> parts = split(value, ',');
      if (parts.size() != 3) {
        throw Usage_Error("\"" + label + "\" takes R,G,B, not '" + value + "'");
      }
      // A '.' anywhere makes all three channels floats, which are neither checked for whole values
      // nor limited to 0..255; "255,128,0" is read as bytes and "1.0,0.5,0" as floats. Alpha is
      // full in both.
      const bool floats = value.find('.') != std::string::npos;
      double channel[3];
      for (int c = 0; c < 3; ++c) {
        channel[c] = parse_number(label, trimmed(parts[c]));
        if (!floats) {
          if (channel[c] != std::floor(channel[c])) {
            throw Usage_Error("\"" + label + "\" takes whole channel values, not '" + value + "'");
          }
          check_range(label, channel[c], 0.0, 255.0);
        }
      }
      if (floats) {
        store.set_color_float(
            at, PF_PixelFloat{1.0f, static_cast<float>(channel[0]), static_cast<float>(channel[1]),
                              static_cast<float>(channel[2])});
      } else {
        store.set_color(
            at, PF_Pixel{255, static_cast<A_u_char>(channel[0]), static_cast<A_u_char>(channel[1]),
                         static_cast<A_u_char>(channel[2])});
      }
      return;
    }
    case PF_Param_LAYER:
      // A layer gets its image from a separate option, not from a typed setting.
      throw Usage_Error("\"" + label + "\" is a layer: give it an image with --layer");
    default:
      throw Usage_Error("\"" + label + "\" is a " + brel::sim::kind_name(definition.param_type) +
                        " and holds no value to set");
  }
}

std::string describe_parameters(const Parameter_Store& store) {
  std::ostringstream text;
  for (int32_t slot = 0; slot < store.size(); ++slot) {
    const Parameter_Store::Stored_Param& p = store.at(slot);
    const PF_ParamDef& d = p.definition;
    text << "slot " << slot << "  id " << d.uu.id << "  " << brel::sim::kind_name(d.param_type)
         << "  \"" << label_of(p) << "\"";
    switch (d.param_type) {
      case PF_Param_SLIDER:
        text << "  default " << d.u.sd.dephault << "  range " << d.u.sd.valid_min << " .. "
             << d.u.sd.valid_max;
        break;
      case PF_Param_FLOAT_SLIDER:
        // Float limits are printed by the float overload, so each listed limit is text that
        // check_range accepts when typed back.
        text << "  default " << number_text(d.u.fs_d.dephault) << "  range "
             << number_text(d.u.fs_d.valid_min) << " .. " << number_text(d.u.fs_d.valid_max);
        break;
      case PF_Param_ANGLE:
        // The default is held in 16.16 degrees and shown as a decimal.
        text << "  default " << fixed_to_double(d.u.ad.dephault) << "  (degrees)";
        break;
      case PF_Param_CHECKBOX:
        text << "  default " << (d.u.bd.dephault != 0 ? "on" : "off") << "  (on or off)";
        break;
      case PF_Param_COLOR:
        text << "  default " << int{d.u.cd.dephault.red} << "," << int{d.u.cd.dephault.green} << ","
             << int{d.u.cd.dephault.blue} << "  (R,G,B from 0 to 255, or floats: 1.0,0.5,0.0)";
        break;
      case PF_Param_POINT:
        text << "  default " << fixed_to_double(d.u.td.x_dephault) << "%,"
             << fixed_to_double(d.u.td.y_dephault) << "%  (X,Y in pixels or percent of the frame)";
        break;
      case PF_Param_LAYER:
        text << "  (an image file, with --layer)";
        break;
      case PF_Param_POPUP: {
        const std::vector<std::string> items = popup_items(p);
        // The default counts items from 1 like the popup's value; a default outside the items
        // shows as "?".
        const int32_t dephault = d.u.pd.dephault - 1;
        text << "  default \""
             << (dephault >= 0 && dephault < static_cast<int32_t>(items.size()) ? items[dephault]
                                                                                : "?")
             << "\"  items";
        for (const std::string& item : items) {
          text << " \"" << item << "\"";
        }
        break;
      }
      default:
        break;
    }
    text << "\n";
  }
  return text.str();
}

}  // namespace lumbrix
