/*
 * Turns the command line into a LaunchRequest and gives what --help and --version print. Text from
 * an argument or from standard input goes through validText, which keeps each well-formed UTF-8
 * sequence that sequenceLength finds, turns each other byte into U+FFFD and each NUL into a space.
 * hasNoText walks that same text one code point at a time, decoding each with codePoint and
 * testing it against a fixed set of white space.
 */
#include "core/CommandLine.h"

#include <cerrno>
#include <unistd.h>

namespace {

// The UTF-8 bytes of U+FFFD, which validText puts in place of each byte it cannot keep.
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0.
size_t sequenceLength(std::string_view bytes) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    // An ASCII byte, NUL included, is a whole sequence of one byte; validText deals with NUL
    // before asking here.
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    // The second byte's range is narrower after some leads: no overlong
    // forms, no surrogates, nothing past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; a
    // continuation byte (0x80 to 0xBF) as lead falls through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 needs a second byte from A0 (lower would be overlong), and ED stops at 9F so the
        // surrogates D800 to DFFF are refused.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 needs a second byte from 90 (lower would be overlong), F4 stops at 8F to stay at or
        // below U+10FFFF, and F5 to FF are no leads at all.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test comes first, so a sequence cut off at the end of the input is refused without
    // reading past it.
    if (bytes.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at the
// start of `bytes`.
char32_t codePoint(std::string_view bytes, size_t length) {
    // Indexed by length, the mask keeps the lead byte's payload bits. Example: C3 A9 gives 0xC3 &
    // 0x1F = 0x03, then (0x03 << 6) | 0x29 = U+00E9.
    static constexpr unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t point = static_cast<unsigned char>(bytes[0]) & leadBits[length];
    for (size_t i = 1; i < length; ++i) {
        point = (point << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    }
    return point;
}

// Unicode's white space, as QChar::isSpace reads it.
bool isWhiteSpace(char32_t point) {
    return point == 0x20 || (point >= 0x09 && point <= 0x0D) || point == 0x85 || point == 0xA0 ||
           point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 ||
           point == 0x2029 || point == 0x202F || point == 0x205F || point == 0x3000;
}

} // namespace

namespace CommandLine {

LaunchRequest parse(const std::vector<std::string>& given,
                    const std::function<std::string()>& readStandardInput) {
    LaunchRequest request;
    std::vector<std::string> arguments = given;
    // Only a leading --verbose is taken; anywhere else it is an unknown option, or the TEXT of a
    // read action.
    if (!arguments.empty() && arguments.front() == "--verbose") {
        request.verbose = true;
        arguments.erase(arguments.begin());
    }
    // No arguments: a plain launch.
    if (arguments.empty()) {
        return request;
    }
    const std::string& option = arguments.front();
    if (option == "--help" || option == "-h") {
        request.action = LaunchRequest::Action::help;
    } else if (option == "--version") {
        request.action = LaunchRequest::Action::version;
    } else if (option == "--read-aloud") {
        request.action = LaunchRequest::Action::readAloud;
    } else if (option == "--read-summary") {
        request.action = LaunchRequest::Action::readSummary;
    } else if (option == "--dbus-activated") {
        // The action stays launch; only where the process was started from changes.
        request.startedByBus = true;
    } else {
        // The option is passed through validText so the error text is valid UTF-8 even when the
        // argument was not.
        request.error = "Unknown option: " + validText(option);
        return request;
    }
    const bool reads = request.action == LaunchRequest::Action::readAloud ||
                       request.action == LaunchRequest::Action::readSummary;
    // A read action takes at most one TEXT after the option; every other option takes none, so
    // "--help x" is an error.
    const size_t allowed = reads ? 2 : 1;
    if (arguments.size() > allowed) {
        request.error = "Too many arguments; quote the text as one argument";
        return request;
    }
    // With no second argument `text` stays empty, meaning the selection is captured; standard
    // input is read, through the given callback, only for "-".
    if (reads && arguments.size() == 2) {
        request.text = validText(arguments[1] == "-" ? readStandardInput() : arguments[1]);
    }
    return request;
}

std::string usage() {
    return "Usage: lectoria [--verbose] [--read-aloud [TEXT] | --read-summary [TEXT]]\n"
           "\n"
           "  (no option)            start Lectoria, or show the running one\n"
           "  --read-aloud [TEXT]    read TEXT aloud (\"-\" reads standard input;\n"
           "                         without TEXT, the current selection)\n"
           "  --read-summary [TEXT]  read a spoken summary of TEXT\n"
           "  --verbose              log every step, not only what happened\n"
           "  --version              print the version\n"
           "  --help                 print this help\n";
}

std::optional<std::string> information(const LaunchRequest& request) {
    if (!request.error.empty()) {
        return std::nullopt;
    }
    if (request.action == LaunchRequest::Action::help) {
        return usage();
    }
    if (request.action == LaunchRequest::Action::version) {
        // LECTORIA_VERSION is a string literal joined to the others when compiling.
        return std::string("lectoria " LECTORIA_VERSION "\n");
    }
    return std::nullopt;
}

std::string readStandardInput() {
    std::string input;
    char buffer[65536];
    for (;;) {
        // Reads until end of input, retrying after EINTR; any other error ends the loop, and what
        // was read by then is returned without the error.
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got > 0) {
            input.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return input;
        }
    }
}

bool handsOver(const LaunchRequest& request) {
    // help and version are printed by this process, and a request with an error exits, so none of
    // them reaches a running instance.
    return request.error.empty() && (request.action == LaunchRequest::Action::launch ||
                                     request.action == LaunchRequest::Action::readAloud ||
                                     request.action == LaunchRequest::Action::readSummary);
}

bool hasNoText(const LaunchRequest& request) {
    // An absent text asks for the selection, so it is not "no text"; an empty text skips the loop
    // and counts as none.
    if (!request.text) {
        return false;
    }
    std::string_view rest = *request.text;
    while (!rest.empty()) {
        const size_t length = sequenceLength(rest);
        // A byte that begins no well-formed sequence, or a code point outside the set (NUL among
        // them), counts as something to read.
        if (length == 0 || !isWhiteSpace(codePoint(rest, length))) {
            return false;
        }
        rest.remove_prefix(length);
    }
    return true;
}

std::string validText(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        // Checked before sequenceLength, which would accept NUL as a one-byte sequence.
        if (bytes.front() == '\0') {
            text += ' ';
            bytes.remove_prefix(1);
        } else if (const size_t length = sequenceLength(bytes); length > 0) {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        } else {
            text.append(replacementCharacter);
            // Only one byte is dropped, so the next may still begin a sequence: E2 82 41 gives two
            // U+FFFD and then "A".
            bytes.remove_prefix(1);
        }
    }
    return text;
}

} // namespace CommandLine
