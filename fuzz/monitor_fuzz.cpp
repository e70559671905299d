// The monitor's handlers (ids 34, 38, 61, 69, 70, 71) fed arbitrary
// payloads from another endpoint through the in-process netlink fabric,
// with the policy on a simulated system (nothing is killed or rebooted)
// and the log ring in ordinary memory.  The input is a run of records
//   [sel][len][len bytes]
// sel picks the id (sel % 6); bit 7 sends the id's own payload size
// instead of len; bit 6 runs the 5-s check after the message; bit 5 makes
// the sender a process of an untrusted uid.
// Checked after each message: the ring holds only whole strings within
// its capacity, zeros after them, and its last byte is 0.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dms_core.h"
#include "monitor.h"
#include "nl_fabric.h"

namespace {

using namespace monitor;

int g_kills;
int sim_uptime() { return 1000; }
int sim_set_timer(zq_timer *, uint64_t, uint64_t) { return 0; }
// The application exists until it is killed once.
int sim_kill(pid_t, int sig)
{
	if (sig == SIGKILL)
		g_kills++;
	if (sig == 0 && (g_kills & 1) == 0)
		return 0;
	errno = ESRCH;
	return -1;
}
int sim_reboot(int) { return 0; }
unsigned sim_sleep(unsigned) { return 0; }
int sim_usleep(useconds_t) { return 0; }
void sim_hwaddr(unsigned char mac[6]) { memset(mac, 0, 6); }
bool g_untrusted;
int sim_sender(dms_handler *, pid_t *pid, uid_t *uid)
{
	*pid = 321;
	*uid = g_untrusted ? 65534 : 0;
	return 0;
}
// /bin/main is 100, a child of process 1; the parent of any other pid p
// is p / 2, so that some pids descend from it and others do not.
int sim_proc(pid_t pid, proc_info *info)
{
	if (pid <= 0)
		return -1;
	info->ppid = pid == 100 ? 1 : pid / 2;
	info->uid = 0;
	info->start = static_cast<unsigned long long>(pid);
	return 0;
}
// Each reading a second later: a wait for a killed process ends at once.
uint64_t sim_mono()
{
	static uint64_t t;
	return t += 1000000;
}
int sim_rcvbuf(int, int) { return 0; }
int sim_nice(int) { return 0; }

std::string g_tmp;
monitor_seam g_sim;
unsigned char *g_ring;

void check_ring()
{
	uint32_t used = log_buffer_used();
	if (used > LOG_CAPACITY || g_ring[LOG_SHM_SIZE - 1] != 0)
		abort();
	uint32_t pos = 0;
	while (pos < used) {
		const void *nul = memchr(g_ring + pos, 0, used - pos);
		if (!nul || g_ring[pos] != '<')
			abort();
		pos = static_cast<uint32_t>(static_cast<const unsigned char *>(nul) - g_ring) + 1;
	}
	static const unsigned char zeros[LOG_SHM_SIZE] = {0};
	if (memcmp(g_ring + used, zeros, LOG_SHM_SIZE - used) != 0)
		abort();
}

void setup_once()
{
	// The handlers report every refused message on stdout.
	if (!freopen("/dev/null", "w", stdout))
		abort();
	char tmpl[] = "/tmp/qiro-monfuzz-XXXXXX";
	if (!mkdtemp(tmpl))
		abort();
	g_tmp = tmpl;
	g_sim = {sim_uptime, sim_set_timer, sim_kill, sim_reboot, sim_sleep,
		 sim_usleep, ::select, sim_hwaddr, g_tmp.c_str(), "true",
		 "/nonexistent/watchdog", 0, 0, sim_sender, sim_proc, sim_mono,
		 sim_rcvbuf, ::shmat, ::semget, sim_nice};
	set_seam(&g_sim);
	g_ring = static_cast<unsigned char *>(malloc(LOG_SHM_SIZE));
}

const uint32_t k_mids[6] = {MONITOR_MID_LOG, MONITOR_MID_CONTROL,
			    MONITOR_MID_STREAM_STATE, MONITOR_MID_MODULE_STATUS,
			    MONITOR_MID_RECOVERY_REGISTER, MONITOR_MID_EXCEPTION};
const uint32_t k_sizes[6] = {204, 68, 4, 8, 20, 8};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool once = (setup_once(), true);
	g_kills = 0;
	(void)once;
	nlfab::install();
	nlfab::add_kernel_endpoint();
	log_buffer_use_memory(g_ring);
	dms_handler *h = dms_create_handler(MONITOR_UID);
	if (!h)
		abort();
	g_monitor_handler.store(h);
	dms_attach_event(h, MONITOR_MID_LOG, log_record_handler);
	dms_attach_event(h, MONITOR_MID_CONTROL, control_handler);
	regular_check_init();
	auto_recovery_init(h);
	main_launched(100);
	int peer = g_network_module.network_init();
	g_network_module.network_set_nonblocking(peer);
	g_network_module.network_bind(peer, 700, 0x7);

	std::vector<unsigned char> area(DMS_AREA_LEN, 0);
	unsigned char *msg = area.data() + DMS_NL_HDR_LEN;
	size_t pos = 0;
	while (pos + 2 <= size) {
		uint8_t sel = data[pos];
		size_t len = (sel & 0x80) ? k_sizes[sel % 6] : data[pos + 1];
		pos += 2;
		if (len > size - pos)
			len = size - pos;
		uint32_t mid = k_mids[sel % 6];
		g_untrusted = (sel & 0x20) != 0;
		dms_pack_msg(msg, 700, mid, data + pos, static_cast<uint32_t>(len),
			     MONITOR_UID);
		g_network_module.network_send(peer, msg,
					      DMS_MSG_LEN(static_cast<uint32_t>(len)),
					      MONITOR_UID, 0, 700);
		pos += len;
		while (dms_receive(h) != DMS_ERR_NORECV) {
		}
		if (sel & 0x40)
			periodic_check(nullptr);
		check_ring();
	}

	policy_detach_endpoint();
	dms_destroy_handler(h);
	g_network_module.network_release(peer);
	policy_reset();
	log_buffer_release();
	nlfab::uninstall();
	unlink((g_tmp + "/exception_file").c_str());
	unlink((g_tmp + "/main_restart").c_str());
	return 0;
}
