// The texts that callers see and that must not change, byte for byte.
//
// The client application shows the error text of a reply to its user as it
// comes, and matches some of them; older clients in the field do so too, so a
// reworded text breaks a client that nobody can update from here. These are
// Russian because the client is. The socket line on standard error is what
// launchd's log and the scripts around the daemon match when it cannot start.
// Everything else the daemon writes (its action log, the texts of the system
// and of the tools that an error carries) is English or the system's own and
// may change.
#pragma once

#include <string_view>

namespace zelto {

// ---- error texts in replies ----

// The whole reply to a line that is no request.
inline constexpr std::string_view UNKNOWN_COMMAND_TEXT = "неизвестная команда";

// Prefixes: the error of the step that failed follows them.
inline constexpr std::string_view CONF_FILE_ERROR = "конфиг: ";      // CONF_FILE could not be written
inline constexpr std::string_view STATE_DIR_ERROR = "каталог: ";     // STATE_DIR could not be made or is not root's
inline constexpr std::string_view STATE_FILE_ERROR = "состояние: ";  // STATE_FILE could not be read or written
inline constexpr std::string_view INTERFACE_NAME_ERROR = "имя интерфейса: ";  // TUN_NAME_FILE could not be read
inline constexpr std::string_view REFUSED_ENDPOINT_ERROR = "недопустимый адрес сервера: ";         // then the address
inline constexpr std::string_view UNSUPPORTED_TABLE_ERROR = "значение Table не поддерживается: ";  // then the value
inline constexpr std::string_view UNSUPPORTED_MTU_ERROR = "значение MTU не поддерживается: ";      // then the value
inline constexpr std::string_view BAD_ADDRESS_ERROR = "недопустимое значение Address: ";            // then the entry
// A routed prefix inside loopback, link-local, multicast or unspecified: then the prefix.
inline constexpr std::string_view HOST_ROUTE_ERROR = "маршрут нужен самой системе: ";
inline constexpr std::string_view BAD_ALLOWED_IPS_ERROR = "недопустимое значение AllowedIPs: ";   // then the entry
// A key of the daemon's own written without "=": "ключ без «=» в строке 3 конфигурации".
inline constexpr std::string_view KEY_WITHOUT_EQUALS_BEFORE = "ключ без «=» в строке ";
// White space that wg keeps in a key or value (U+00A0, U+3000 ...):
// "недопустимый пробельный символ в строке 3 конфигурации".
inline constexpr std::string_view FOREIGN_WHITE_SPACE_BEFORE = "недопустимый пробельный символ в строке ";
inline constexpr std::string_view LINE_OF_CONFIGURATION = " конфигурации";

// Whole texts.
inline constexpr std::string_view WIREGUARD_GO_FAILED = "wireguard-go не смог создать интерфейс";
inline constexpr std::string_view NO_ADDRESS = "в конфигурации нет адреса";
inline constexpr std::string_view TOO_MANY_ADDRESSES = "слишком много адресов в конфигурации";
inline constexpr std::string_view TOO_MANY_DNS_SERVERS = "слишком много DNS-серверов в конфигурации";
inline constexpr std::string_view TOO_MANY_PEERS = "слишком много пиров в конфигурации";
inline constexpr std::string_view TOO_MANY_ROUTES = "слишком много маршрутов в конфигурации (не больше 256)";
inline constexpr std::string_view NUL_IN_CONFIGURATION = "нулевой байт в конфигурации";

// ---- standard error ----

// printf format of the line written when the socket cannot be made: the
// socket's path, then the error ("сокет /var/run/...: Address already in use
// (os error 98)").
inline constexpr char SOCKET_ERROR_FORMAT[] = "сокет %s: %s\n";

}  // namespace zelto
