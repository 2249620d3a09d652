"""A private X server for window tests, and the few X11 calls they need.

`XvfbServer` starts Xvfb on a free display (it picks one itself through
-displayfd), so the tests need no display of the machine. `X11` finds
top-level windows by title, reads their size, asks one to close the way a
window manager does (WM_DELETE_WINDOW) and presses keys in it. `screenshot`
and `colour_counts` read what is on the screen through ImageMagick.

Only libX11 and libXtst are used, through ctypes, so nothing beyond the
Debian packages xvfb and imagemagick (and the X libraries that GTK brings)
is needed.
"""

import ctypes
import os
import subprocess
import time

_xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
_xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormaps", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_xlib.XOpenDisplay.restype = ctypes.c_void_p
_xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
_xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
_xlib.XDefaultRootWindow.restype = Window
_xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_xlib.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                             ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_xlib.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
_xlib.XFree.argtypes = [ctypes.c_void_p]
_xlib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(_XWindowAttributes)]
_xlib.XInternAtom.restype = Atom
_xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_xlib.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
_xlib.XFlush.argtypes = [ctypes.c_void_p]
_xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_xlib.XStringToKeysym.restype = ctypes.c_ulong
_xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
_xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
_xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_xlib.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

# Windows come and go while a test looks at them; Xlib's own error handler
# would end the whole test process on the first BadWindow. Ignore the error:
# the call that met it answers zero.
_ERROR_HANDLER_TYPE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_ignore_errors = _ERROR_HANDLER_TYPE(lambda display, event: 0)
_xlib.XSetErrorHandler.argtypes = [_ERROR_HANDLER_TYPE]
_xlib.XSetErrorHandler.restype = ctypes.c_void_p
_xlib.XSetErrorHandler(_ignore_errors)

_CLIENT_MESSAGE = 33
_IS_VIEWABLE = 2
_REVERT_TO_PARENT = 2


def die_with_parent():
    """For preexec_fn: the child gets SIGKILL when the test process ends, so
    nothing stays behind should the test process end abruptly."""
    ctypes.CDLL(None).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL


class XvfbServer:
    """Xvfb on a display of its own; `name` is ":N"."""

    WIDTH = 1600
    HEIGHT = 1000

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (self.WIDTH, self.HEIGHT),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def stop(self):
        self.process.terminate()
        self.process.wait(15)


class X11:
    """A client connection to one display."""

    def __init__(self, display_name):
        self.display = _xlib.XOpenDisplay(display_name.encode())
        if not self.display:
            raise RuntimeError("cannot open display " + display_name)
        self.root = _xlib.XDefaultRootWindow(self.display)

    def close(self):
        _xlib.XCloseDisplay(self.display)

    def _children(self, window):
        root, parent = Window(), Window()
        children = ctypes.POINTER(Window)()
        count = ctypes.c_uint()
        if not _xlib.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                ctypes.byref(children), ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value)]
        if children:
            _xlib.XFree(children)
        return found

    def title(self, window):
        name = ctypes.c_char_p()
        if not _xlib.XFetchName(self.display, window, ctypes.byref(name)) or not name.value:
            return None
        text = name.value.decode(errors="replace")
        _xlib.XFree(name)
        return text

    def attributes(self, window):
        attributes = _XWindowAttributes()
        _xlib.XGetWindowAttributes(self.display, window, ctypes.byref(attributes))
        return attributes

    def windows_titled(self, title):
        """The shown top-level windows whose title is `title`."""
        found = []
        for window in self._children(self.root):
            if self.title(window) == title and self.attributes(window).map_state == _IS_VIEWABLE:
                found.append(window)
        return found

    def titles(self):
        return [t for t in (self.title(w) for w in self._children(self.root)
                            if self.attributes(w).map_state == _IS_VIEWABLE) if t]

    def wait_for_window(self, title, timeout=60.0, alive=None):
        """Waits until a window with this title is shown; `alive()` false
        stops the wait early (the program ended)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.windows_titled(title)
            if found:
                return found[0]
            if alive is not None and not alive():
                break
            time.sleep(0.1)
        raise AssertionError("no window titled %r (shown: %r)" % (title, self.titles()))

    def size(self, window):
        attributes = self.attributes(window)
        return attributes.width, attributes.height

    def request_close(self, window):
        """What a window manager sends when the user clicks the close button."""
        event = _XEvent()
        event.xclient.type = _CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = _xlib.XInternAtom(self.display, b"WM_PROTOCOLS", False)
        event.xclient.format = 32
        event.xclient.l[0] = _xlib.XInternAtom(self.display, b"WM_DELETE_WINDOW", False)
        event.xclient.l[1] = 0  # CurrentTime
        _xlib.XSendEvent(self.display, window, False, 0, ctypes.byref(event))
        _xlib.XSync(self.display, False)

    def press_key(self, window, key_name):
        """Gives a window the keyboard focus, as a window manager would, and
        types one key (an X keysym name) through the XTEST extension: GTK
        reads keys as input-device events, which XSendEvent cannot make."""
        keycode = _xlib.XKeysymToKeycode(self.display, _xlib.XStringToKeysym(key_name.encode()))
        _xlib.XSetInputFocus(self.display, window, _REVERT_TO_PARENT, 0)
        _xlib.XSync(self.display, False)
        time.sleep(0.2)  # let the toolkit take the focus before the key arrives
        _xtst.XTestFakeKeyEvent(self.display, keycode, True, 0)
        _xtst.XTestFakeKeyEvent(self.display, keycode, False, 0)
        _xlib.XSync(self.display, False)

def screenshot(display_name, path):
    """The whole screen as a PNG file."""
    subprocess.run(["import", "-display", display_name, "-window", "root", str(path)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def colour_counts(path):
    """{'#RRGGBB': pixel count} of an image."""
    text = subprocess.run(["convert", str(path), "-depth", "8", "-format", "%c", "histogram:info:-"],
                          check=True, capture_output=True, text=True, timeout=60).stdout
    counts = {}
    for line in text.splitlines():
        # "    576: (46,125,50) #2E7D32 srgb(46,125,50)"
        parts = line.split()
        if len(parts) >= 3 and parts[0].endswith(":"):
            colour = next((p for p in parts if p.startswith("#")), None)
            if colour:
                counts[colour[:7].upper()] = counts.get(colour[:7].upper(), 0) + int(parts[0][:-1])
    return counts
