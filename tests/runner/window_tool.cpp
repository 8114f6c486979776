// A small X11 client for the runner's test: finds a top-level window by its title, tells the
// colour of one of its pixels, or asks it to close as a window manager would.
//   window_tool find TITLE          exit 0 when such a window is mapped
//   window_tool pixel TITLE X Y     prints the pixel as RRGGBB
//   window_tool close TITLE         sends WM_DELETE_WINDOW

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// xcb replies are allocated with malloc and must be freed by the caller; Reply ties each one to a
// scope, so every early return frees it.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// The second argument 0 means the server creates the atom if it does not exist; a failed request
// yields XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Reads at most 256 32-bit units of WM_NAME, of any type; a missing property or failed request
// gives an empty string.
std::string title(xcb_connection_t* c, xcb_window_t w) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr));
  if (!reply) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     xcb_get_property_value_length(reply.get()));
}

// A window counts only when it is viewable (it and all its ancestors mapped) and larger than 1x1;
// width and height are set only when both replies arrive.
bool viewable(xcb_connection_t* c, xcb_window_t w, int& width, int& height) {
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
  if (!attributes || !geometry) return false;
  width = geometry->width;
  height = geometry->height;
  return attributes->map_state == XCB_MAP_STATE_VIEWABLE && width > 1 && height > 1;
}

// Searches only the root's direct children, in stacking order from bottom to top, and returns the
// first one that has the title and is viewable.
xcb_window_t findWindow(xcb_connection_t* c, xcb_window_t root, const std::string& wanted) {
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return XCB_WINDOW_NONE;
  auto* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    int width = 0;
    int height = 0;
    if (title(c, children[i]) == wanted && viewable(c, children[i], width, height)) {
      return children[i];
    }
  }
  return XCB_WINDOW_NONE;
}

}  // namespace

// Exit codes: 0 on success, 1 when no window matches, 2 for bad usage, 3 when there is no display,
// 4 when no pixel can be read. "find" needs nothing more than the lookup.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 3;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = findWindow(c, screen->root, argv[2]);
  if (window == XCB_WINDOW_NONE) return 1;

  if (command == "pixel" && argc == 5) {
    Reply<xcb_get_image_reply_t> image(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window,
                                          static_cast<int16_t>(std::atoi(argv[3])),
                                          static_cast<int16_t>(std::atoi(argv[4])), 1, 1, ~0u),
                            nullptr));
    if (!image || xcb_get_image_data_length(image.get()) < 3) return 4;
    // Reads one pixel with all planes; on the usual 24/32-bit little-endian visual the bytes come
    // as blue, green, red, so they are printed in reverse.
    const uint8_t* bgr = xcb_get_image_data(image.get());
    std::printf("%02X%02X%02X\n", bgr[2], bgr[1], bgr[0]);
  } else if (command == "close") {
    // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW asks the client to close. An empty
    // event mask sends it to the client that created the window.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(c, "WM_PROTOCOLS");
    event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
  } else if (command != "find") {
    return 2;
  }
  xcb_disconnect(c);
  return 0;
}
