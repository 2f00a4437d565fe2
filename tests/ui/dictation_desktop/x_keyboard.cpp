/*
 * Acts as a separate X client that types keys through XTest and holds key grabs. The key and grab
 * calls end with XSync, so the server has handled their requests before they return. Errors are
 * noted in one variable by a hook on the connection; grab clears it first and reads it after the
 * sync, because XGrabKey itself reports nothing.
 */
#include "ui/dictation_desktop/x_keyboard.hpp"

#include <X11/Xlibint.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>

namespace vl::test {
namespace {

// The last error of the test's connections, read right after a synchronous request.
int last_error_of_tests = 0;

int note_error(Display*, xError* error, XExtCodes*, int* result) {
  last_error_of_tests = error->errorCode;
  *result = 0;
  return True;
}

}  // namespace

XClient::XClient() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("no X display: run under an X server (tests/ui/with-xvfb)");
  // The extension is registered only to have a slot for the hook, whose True result keeps the
  // default handler from ending the process.
  XESetError(display_, XAddExtension(display_)->extension, note_error);
}

XClient::~XClient() { XCloseDisplay(display_); }

void XClient::press(const std::vector<unsigned long>& keysyms) {
  for (auto k : keysyms) XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, k), True, CurrentTime);
  XSync(display_, False);
}

void XClient::release(const std::vector<unsigned long>& keysyms) {
  // Last pressed goes up first: Ctrl, Alt, D is released as D, Alt, Ctrl.
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *it), False, CurrentTime);
  XSync(display_, False);
}

void XClient::tap(const std::vector<unsigned long>& keysyms) {
  press(keysyms);
  release(keysyms);
}

bool XClient::grab(unsigned long keysym, unsigned modifiers) {
  last_error_of_tests = 0;
  XGrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_), False, GrabModeAsync,
           GrabModeAsync);
  XSync(display_, False);
  return last_error_of_tests == 0;
}

void XClient::ungrab(unsigned long keysym, unsigned modifiers) {
  XUngrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_));
  XSync(display_, False);
}

}  // namespace vl::test
