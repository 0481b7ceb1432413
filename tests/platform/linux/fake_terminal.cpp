// A terminal as small as one can be, for tests and trials of what reaches a
// terminal: it holds the master side of a pseudo-terminal, runs a command on
// the other side, and maps a focused window of the class it is given. A
// Ctrl+C typed into the window goes to the pseudo-terminal as a real
// terminal sends it (^C, which interrupts the command).
//
//   fake_terminal [--pid=own|none|N] [--machine=here|none|NAME] CLASS [COMMAND]
//
// COMMAND is "sleep 600" when none. What its window says of itself: its
// _NET_WM_PID is its own process id (own, the default), none at all, or any
// number (the id a sandboxed program has in its own namespace); its
// WM_CLIENT_MACHINE is this computer's name (here, the default), none, or
// any name.
//
// Standard output says what happens, a line each: "ready <command's pid>",
// "key ctrl+c" or "key <character>" for each key pressed, "ended" when the
// command has ended (the program then exits).

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

pid_t startOnPseudoTerminal(int master, const char* command) {
    const char* slaveName = ptsname(master);
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        const int slave = open(slaveName, O_RDWR); // becomes the controlling terminal
        if (slave < 0) {
            _exit(127);
        }
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

} // namespace

int main(int argc, char** argv) {
    std::string pidSaid = "own";
    std::string machineSaid = "here";
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        const std::string option = argv[first];
        if (option.rfind("--pid=", 0) == 0) {
            pidSaid = option.substr(6);
        } else if (option.rfind("--machine=", 0) == 0) {
            machineSaid = option.substr(10);
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (argc - first < 1) {
        std::fprintf(stderr, "usage: fake_terminal [--pid=own|none|N] [--machine=here|none|NAME] "
                             "CLASS [COMMAND]\n");
        return 2;
    }
    const std::string windowClass = argv[first];
    const char* command = argc - first > 1 ? argv[first + 1] : "sleep 600";

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("posix_openpt");
        return 1;
    }
    const pid_t child = startOnPseudoTerminal(master, command);
    if (child < 0) {
        std::perror("fork");
        return 1;
    }

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "no X display\n");
        kill(child, SIGKILL);
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS |
                                                        XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                                        XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 40, 40, 320, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    // WM_CLASS is "instance\0class\0"; the same name for both.
    const std::string classValue = windowClass + '\0' + windowClass + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(classValue.size()), classValue.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(windowClass.size()), windowClass.data());
    if (pidSaid != "none") {
        const uint32_t pid = pidSaid == "own" ? static_cast<uint32_t>(getpid())
                                              : static_cast<uint32_t>(std::stoul(pidSaid));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"),
                            XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    if (machineSaid != "none") {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        const std::string machine = machineSaid == "here" ? std::string(host) : machineSaid;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLIENT_MACHINE,
                            XCB_ATOM_STRING, 8, static_cast<uint32_t>(machine.size()),
                            machine.data());
    }
    xcb_map_window(c, window);
    xcb_flush(c);

    // Key codes to the characters they type unshifted.
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int firstCode = setup->min_keycode;
    const int codes = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(codes)), nullptr);
    std::vector<xcb_keysym_t> keysyms(codes, 0);
    if (mapping) {
        const xcb_keysym_t* all = xcb_get_keyboard_mapping_keysyms(mapping);
        for (int i = 0; i < codes; ++i) {
            keysyms[i] = all[i * mapping->keysyms_per_keycode];
        }
        std::free(mapping);
    }

    bool ready = false;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {master, POLLIN, 0}};
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            say("ended");
            break;
        }
        if (xcb_connection_has_error(c)) {
            kill(child, SIGKILL);
            break;
        }
        // The command's end comes as a hang-up of the master side; the short
        // wait only bounds how late "ended" may be said.
        poll(fds, 2, 100);
        if (fds[1].revents & POLLIN) {
            char buffer[4096];
            if (read(master, buffer, sizeof buffer) < 0) {
                fds[1].fd = -1;
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            fds[1].fd = -1;
        }
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            switch (event->response_type & 0x7f) {
            case XCB_MAP_NOTIFY:
                xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
                xcb_flush(c);
                break;
            case XCB_FOCUS_IN:
                if (!ready) {
                    ready = true;
                    say("ready " + std::to_string(child));
                }
                break;
            case XCB_KEY_PRESS: {
                auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
                const int index = key->detail - firstCode;
                const xcb_keysym_t keysym = index >= 0 && index < codes ? keysyms[index] : 0;
                if (keysym >= 0x20 && keysym < 0x7f) {
                    if ((key->state & XCB_MOD_MASK_CONTROL) && keysym == 'c') {
                        say("key ctrl+c");
                        const char interrupt = 0x03;
                        if (write(master, &interrupt, 1) != 1) {
                            std::perror("write");
                        }
                    } else {
                        say(std::string("key ") + static_cast<char>(keysym));
                    }
                }
                break;
            }
            default:
                break;
            }
            std::free(event);
        }
    }
    xcb_disconnect(c);
    return 0;
}
