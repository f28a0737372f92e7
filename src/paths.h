// The daemon's fixed paths and the system tools it starts by path.
#pragma once

namespace zelto {

// Plain C strings: they go to system calls as they are and become std::string
// arguments without a wrapper.
inline constexpr char SOCKET_PATH[] = "/var/run/zeltovpn-helper.sock";
inline constexpr char STATE_DIR[] = "/Library/Application Support/ZeltoVPN";
inline constexpr char CONF_FILE[] = "/Library/Application Support/ZeltoVPN/zelto.conf";
inline constexpr char STATE_FILE[] = "/Library/Application Support/ZeltoVPN/state.json";
// Where the state record is written before it is renamed over STATE_FILE; a
// daemon killed mid-write leaves it behind.
inline constexpr char STATE_TEMP_FILE[] = "/Library/Application Support/ZeltoVPN/.state.json.tmp";
// What following the network needs beside STATE_FILE: the gateway of the
// endpoint host route and the tunnel's DNS servers (tunnel/follow.h).
inline constexpr char FOLLOW_FILE[] = "/Library/Application Support/ZeltoVPN/follow.txt";
inline constexpr char FOLLOW_TEMP_FILE[] = "/Library/Application Support/ZeltoVPN/.follow.txt.tmp";
// The kill switch's setting and what it holds in pf (netsettings/kill_switch.h),
// and the anchor's rules as last handed to pfctl.
inline constexpr char KILL_SWITCH_FILE[] = "/Library/Application Support/ZeltoVPN/killswitch.txt";
inline constexpr char KILL_SWITCH_TEMP_FILE[] = "/Library/Application Support/ZeltoVPN/.killswitch.txt.tmp";
inline constexpr char KILL_SWITCH_RULES_FILE[] = "/Library/Application Support/ZeltoVPN/killswitch.pf";
inline constexpr char KILL_SWITCH_RULES_TEMP_FILE[] = "/Library/Application Support/ZeltoVPN/.killswitch.pf.tmp";
inline constexpr char TUN_NAME_FILE[] = "/Library/Application Support/ZeltoVPN/utun.name";
inline constexpr char TOOLS_DIR[] = "/Library/Application Support/ZeltoVPN/bin";
// Where launchd sends the daemon's standard error (packaging/macos plist).
inline constexpr char LOG_DIR[] = "/Library/Logs/ZeltoVPN";
inline constexpr char LOG_FILE_NAME[] = "zeltovpn-helper.log";
inline constexpr char LOG_FILE[] = "/Library/Logs/ZeltoVPN/zeltovpn-helper.log";

// The system tools, always started by these absolute paths.
inline constexpr char CHOWN[] = "/usr/sbin/chown";
inline constexpr char IFCONFIG[] = "/sbin/ifconfig";
inline constexpr char NETWORKSETUP[] = "/usr/sbin/networksetup";
inline constexpr char NETSTAT[] = "/usr/sbin/netstat";
inline constexpr char PFCTL[] = "/sbin/pfctl";
inline constexpr char PKILL[] = "/usr/bin/pkill";
inline constexpr char ROUTE[] = "/sbin/route";

}  // namespace zelto
