// The window's urgency on X11: the WM_HINTS flag and the window manager's demands-attention state.
#include "Urgency.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace Desktop {

namespace {

/// The urgency flag of WM_HINTS' first field.
constexpr std::uint32_t UrgencyHint = 1u << 8;
/// WM_HINTS has nine 32-bit fields.
constexpr std::uint32_t HintsFields = 9;

// Interns the atom with only_if_exists set to 0, so the server creates it when it does not exist
// yet. A failed request gives a null reply and XCB_ATOM_NONE. The caller owns the reply and frees
// it, and freeing a null reply does nothing.
xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    xcb_atom_t atom = XCB_ATOM_NONE;
    if (reply) atom = reply->atom;
    std::free(reply);
    return atom;
}

} // namespace

void SetUrgent(QWidget& window, bool urgent) {
    // winId() below is reached only once the widget already has a window handle, and only on the
    // xcb platform, where Qt's X11 interface provides the connection.
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb") ||
        !window.windowHandle())
        return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return;
    const auto id = static_cast<xcb_window_t>(window.winId());

    // WM_HINTS as Qt wrote it, with the flag changed.
    std::array<std::uint32_t, HintsFields> hints{};
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, HintsFields),
        nullptr);
    // A missing property comes back with format 0, so every field stays zero and only the urgency
    // flag is written. The length is in bytes and is capped at the nine fields' 36.
    if (reply && reply->format == 32) {
        const int length = std::min<int>(xcb_get_property_value_length(reply), sizeof hints);
        std::memcpy(hints.data(), xcb_get_property_value(reply), static_cast<std::size_t>(length));
    }
    std::free(reply);
    hints[0] = urgent ? hints[0] | UrgencyHint : hints[0] & ~UrgencyHint;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS,
                        32, HintsFields, hints.data());

    // A managed window asks the window manager to change _NET_WM_STATE.
    const xcb_atom_t state = Atom(connection, "_NET_WM_STATE");
    const xcb_atom_t attention = Atom(connection, "_NET_WM_STATE_DEMANDS_ATTENTION");
    if (state != XCB_ATOM_NONE && attention != XCB_ATOM_NONE) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = state;
        // 1 adds the state and 0 removes it. data32[2], the second property, stays 0, so only one
        // state changes.
        event.data.data32[0] = urgent ? 1 : 0; // add, remove
        event.data.data32[1] = attention;
        event.data.data32[3] = 1; // from an application
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        // EWMH has state changes sent to the root window with both substructure masks, so that the
        // window manager gets the message and not the window itself.
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    }
    // The property change and the event sit in XCB's buffer until this flush. Neither of them
    // waits for a reply.
    xcb_flush(connection);
}

} // namespace Desktop
