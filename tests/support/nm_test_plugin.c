/* A VPN service for NetworkManager that stands in for the PPTP plugin in the
 * tests' private NetworkManager. This machine's kernel has no PPP, so instead
 * of a PPP link it makes a TUN interface and hands NetworkManager a fixed IPv4
 * configuration (10.9.0.2/24, gateway 10.9.0.1): the connected path then runs
 * through the real daemon.
 *
 * What the test controls:
 * - password "wrong": the login fails (NM_VPN_PLUGIN_FAILURE_LOGIN_FAILED);
 * - password "hang": the dial never completes until it is cancelled;
 * - a file named "drop" in the folder named by DUDIVIZO_TEST_VPN_DIR: the
 *   server is lost, during the dial or once connected (a failure is reported,
 *   the TUN removed and the file deleted).
 */

#define _GNU_SOURCE
#include <NetworkManager.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#define SERVICE_NAME "org.freedesktop.NetworkManager.pptp"
#define CONTROL_FOLDER_VARIABLE "DUDIVIZO_TEST_VPN_DIR"
#define LOCAL_ADDRESS "10.9.0.2"
#define REMOTE_ADDRESS "10.9.0.1"
/* The fixture's one server, on the other end of its veth pair. */
#define SERVER_ADDRESS "10.8.0.1"
#define PREFIX 24
#define MTU 1400
/* How often the drop file is looked for while a link is dialed or up. */
#define DROP_POLL_MS 50

typedef struct {
  NMVpnServicePlugin parent;
  int tun; /* -1 when there is no link; closing it removes the interface */
  char tun_name[IFNAMSIZ];
  guint32 gateway; /* network byte order */
  guint report_source;
  guint drop_source;
  char* drop_file;
} TestPlugin;

typedef struct {
  NMVpnServicePluginClass parent;
} TestPluginClass;

G_DEFINE_TYPE(TestPlugin, test_plugin, NM_TYPE_VPN_SERVICE_PLUGIN)

#define TEST_PLUGIN(object) ((TestPlugin*)(object))

static void close_link(TestPlugin* self) {
  g_clear_handle_id(&self->report_source, g_source_remove);
  g_clear_handle_id(&self->drop_source, g_source_remove);
  if (self->tun >= 0) close(self->tun);
  self->tun = -1;
}

/* A TUN interface like the one a PPP link would add, up. */
static gboolean open_link(TestPlugin* self, GError** error) {
  struct ifreq request;
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  int sock;

  memset(&request, 0, sizeof request);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  g_strlcpy(request.ifr_name, "tun%d", sizeof request.ifr_name);
  if (fd < 0 || ioctl(fd, TUNSETIFF, &request) != 0) {
    g_set_error(error, NM_VPN_PLUGIN_ERROR, NM_VPN_PLUGIN_ERROR_LAUNCH_FAILED,
                "cannot create a TUN interface: %s", g_strerror(errno));
    if (fd >= 0) close(fd);
    return FALSE;
  }
  sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags |= IFF_UP;
    ioctl(sock, SIOCSIFFLAGS, &request);
  }
  if (sock >= 0) close(sock);
  self->tun = fd;
  g_strlcpy(self->tun_name, request.ifr_name, sizeof self->tun_name);
  return TRUE;
}

static guint32 address(const char* text) {
  struct in_addr parsed;
  inet_pton(AF_INET, text, &parsed);
  return parsed.s_addr;
}

static gboolean drop_requested(gpointer data) {
  TestPlugin* self = TEST_PLUGIN(data);

  if (unlink(self->drop_file) != 0) return G_SOURCE_CONTINUE;
  g_message("test VPN plugin: dropping the link%s%s", self->tun >= 0 ? " on " : "",
            self->tun >= 0 ? self->tun_name : "");
  self->drop_source = 0;
  nm_vpn_service_plugin_failure(NM_VPN_SERVICE_PLUGIN(self), NM_VPN_PLUGIN_FAILURE_CONNECT_FAILED);
  return G_SOURCE_REMOVE;
}

/* Sent once Connect has returned, as a real link comes up after the call. */
static gboolean report_config(gpointer data) {
  TestPlugin* self = TEST_PLUGIN(data);
  NMVpnServicePlugin* plugin = NM_VPN_SERVICE_PLUGIN(self);
  GVariantBuilder config;
  GVariantBuilder ip4;

  self->report_source = 0;
  g_variant_builder_init(&config, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&config, "{sv}", NM_VPN_PLUGIN_CONFIG_TUNDEV,
                        g_variant_new_string(self->tun_name));
  g_variant_builder_add(&config, "{sv}", NM_VPN_PLUGIN_CONFIG_EXT_GATEWAY,
                        g_variant_new_uint32(self->gateway));
  g_variant_builder_add(&config, "{sv}", NM_VPN_PLUGIN_CONFIG_MTU, g_variant_new_uint32(MTU));
  g_variant_builder_add(&config, "{sv}", NM_VPN_PLUGIN_CONFIG_HAS_IP4, g_variant_new_boolean(TRUE));
  g_variant_builder_add(&config, "{sv}", NM_VPN_PLUGIN_CONFIG_HAS_IP6,
                        g_variant_new_boolean(FALSE));
  nm_vpn_service_plugin_set_config(plugin, g_variant_builder_end(&config));

  g_variant_builder_init(&ip4, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&ip4, "{sv}", NM_VPN_PLUGIN_IP4_CONFIG_ADDRESS,
                        g_variant_new_uint32(address(LOCAL_ADDRESS)));
  g_variant_builder_add(&ip4, "{sv}", NM_VPN_PLUGIN_IP4_CONFIG_PREFIX,
                        g_variant_new_uint32(PREFIX));
  g_variant_builder_add(&ip4, "{sv}", NM_VPN_PLUGIN_IP4_CONFIG_INT_GATEWAY,
                        g_variant_new_uint32(address(REMOTE_ADDRESS)));
  nm_vpn_service_plugin_set_ip4_config(plugin, g_variant_builder_end(&ip4));

  return G_SOURCE_REMOVE;
}

static gboolean real_connect(NMVpnServicePlugin* plugin, NMConnection* connection, GError** error) {
  TestPlugin* self = TEST_PLUGIN(plugin);
  NMSettingVpn* vpn = nm_connection_get_setting_vpn(connection);
  const char* gateway = vpn ? nm_setting_vpn_get_data_item(vpn, "gateway") : NULL;
  const char* password = vpn ? nm_setting_vpn_get_secret(vpn, "password") : NULL;
  struct in_addr parsed;

  if (!gateway || !*gateway) {
    g_set_error_literal(error, NM_VPN_PLUGIN_ERROR, NM_VPN_PLUGIN_ERROR_LAUNCH_FAILED,
                        "Invalid or missing PPTP gateway.");
    return FALSE;
  }
  if (g_strcmp0(password, "wrong") == 0) {
    /* Reported before Connect returns, while the plugin is still idle: failing
     * later would add a generic connect failure after this one, and
     * NetworkManager keeps the last reason it heard. */
    nm_vpn_service_plugin_failure(plugin, NM_VPN_PLUGIN_FAILURE_LOGIN_FAILED);
    g_set_error_literal(error, NM_VPN_PLUGIN_ERROR, NM_VPN_PLUGIN_ERROR_LAUNCH_FAILED,
                        "The server refused the password.");
    return FALSE;
  }
  /* The fixture has no name service: any name stands for its one server. */
  self->gateway =
      inet_pton(AF_INET, gateway, &parsed) == 1 ? parsed.s_addr : address(SERVER_ADDRESS);
  if (g_strcmp0(password, "hang") != 0) {
    if (!open_link(self, error)) return FALSE;
    self->report_source = g_idle_add(report_config, self);
  }
  if (self->drop_file) self->drop_source = g_timeout_add(DROP_POLL_MS, drop_requested, self);
  return TRUE;
}

static gboolean real_need_secrets(NMVpnServicePlugin* plugin, NMConnection* connection,
                                  const char** setting_name, GError** error) {
  NMSettingVpn* vpn = nm_connection_get_setting_vpn(connection);
  (void)plugin;
  (void)error;
  if (vpn && nm_setting_vpn_get_secret(vpn, "password")) return FALSE;
  *setting_name = NM_SETTING_VPN_SETTING_NAME;
  return TRUE;
}

static gboolean real_disconnect(NMVpnServicePlugin* plugin, GError** error) {
  (void)error;
  close_link(TEST_PLUGIN(plugin));
  return TRUE;
}

static void test_plugin_dispose(GObject* object) {
  close_link(TEST_PLUGIN(object));
  g_clear_pointer(&TEST_PLUGIN(object)->drop_file, g_free);
  G_OBJECT_CLASS(test_plugin_parent_class)->dispose(object);
}

static void test_plugin_init(TestPlugin* self) {
  const char* folder = g_getenv(CONTROL_FOLDER_VARIABLE);
  self->tun = -1;
  self->drop_file = folder && *folder ? g_build_filename(folder, "drop", NULL) : NULL;
}

static void test_plugin_class_init(TestPluginClass* klass) {
  NMVpnServicePluginClass* plugin_class = NM_VPN_SERVICE_PLUGIN_CLASS(klass);
  G_OBJECT_CLASS(klass)->dispose = test_plugin_dispose;
  plugin_class->connect = real_connect;
  plugin_class->need_secrets = real_need_secrets;
  plugin_class->disconnect = real_disconnect;
}

static void quit(NMVpnServicePlugin* plugin, gpointer loop) {
  (void)plugin;
  g_main_loop_quit(loop);
}

int main(int argc, char* argv[]) {
  char* bus_name = NULL;
  GOptionEntry options[] = {
      {"bus-name", 0, 0, G_OPTION_ARG_STRING, &bus_name, "D-Bus name to use", NULL},
      {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL}};
  GOptionContext* context = g_option_context_new(NULL);
  GError* error = NULL;
  GMainLoop* loop;
  GObject* plugin;
  GDBusConnection* bus;

  g_option_context_add_main_entries(context, options, NULL);
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    fprintf(stderr, "nm-test-vpn-service: %s\n", error->message);
    return 1;
  }
  g_option_context_free(context);

  /* Watching the peer makes the plugin quit once NetworkManager is gone. */
  plugin = g_initable_new(
      test_plugin_get_type(), NULL, &error, NM_VPN_SERVICE_PLUGIN_DBUS_SERVICE_NAME,
      bus_name ? bus_name : SERVICE_NAME, NM_VPN_SERVICE_PLUGIN_DBUS_WATCH_PEER, TRUE, NULL);
  if (!plugin) {
    fprintf(stderr, "nm-test-vpn-service: %s\n", error->message);
    return 1;
  }
  loop = g_main_loop_new(NULL, FALSE);
  g_signal_connect(plugin, "quit", G_CALLBACK(quit), loop);
  g_main_loop_run(loop);

  /* What was said last (a failure, a state) reaches NetworkManager. */
  bus = nm_vpn_service_plugin_get_connection(NM_VPN_SERVICE_PLUGIN(plugin));
  if (bus) {
    g_dbus_connection_flush_sync(bus, NULL, NULL);
    g_object_unref(bus);
  }
  g_main_loop_unref(loop);
  g_object_unref(plugin);
  g_free(bus_name);
  return 0;
}
