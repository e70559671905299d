// dms_receive on arbitrary datagrams from arbitrary senders, through the
// in-process netlink fabric.  The input is a run of records
//   [flags][mid][len][len bytes]
// flags bit 0: send the bytes as they are (a raw datagram); otherwise they
// are the payload of a sealed message with id mid (1-3 are the notices).
// flags bits 1-2 pick the sender: three other endpoints or the kernel.
// Checked: no crash or leak, and the neighbour list stays consistent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "dms_core.h"
#include "nl_fabric.h"

namespace {

int noop_cb(dms_handler*, void*, unsigned int, int) { return 0; }

void check_neighbors(dms_handler* h) {
  std::set<uint32_t> ids;
  list_link* head = &h->neighbors;
  for (list_link* p = head->next; p != head; p = p->next) {
    if (p->next->prev != p || p->prev->next != p) abort();
    dms_neighbor* n = list_entry(p, dms_neighbor, link);
    if (!ids.insert(n->id).second) abort();  // one record per id
    if (n->mid_count == 0 || !n->mids) abort();
    for (uint32_t i = 0; i < n->mid_count; i++)
      if (n->mids[i] == 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    // The bus reports every refused datagram on stdout.
    if (!freopen("/dev/null", "w", stdout)) abort();
    return true;
  }();
  (void)quiet;
  nlfab::install();
  int kernel = nlfab::add_kernel_endpoint();
  dms_handler* h = dms_create_handler(100);
  if (!h) abort();
  dms_attach_event(h, 40, noop_cb);
  dms_attach_event(h, 167, noop_cb);
  int peers[4] = {kernel, -1, -1, -1};
  for (int i = 1; i < 4; i++) {
    peers[i] = g_network_module.network_init();
    g_network_module.network_set_nonblocking(peers[i]);
    g_network_module.network_bind(peers[i], 700 + (uint32_t)i, 0x7);
  }
  std::vector<unsigned char> area(DMS_AREA_LEN + 256, 0);
  unsigned char* msg = area.data() + DMS_NL_HDR_LEN;
  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t flags = data[pos], mid = data[pos + 1];
    size_t len = data[pos + 2] * 4u + (flags >> 3);
    pos += 3;
    if (len > size - pos) len = size - pos;
    int fd = peers[(flags >> 1) & 3];
    uint32_t src = fd == kernel ? 0 : nlfab::port_of(fd);
    if (flags & 1) {
      nlfab::send_raw(fd, data + pos, len, 100, 0);
    } else {
      memset(area.data(), 0, area.size());
      uint32_t m = mid < 8 ? mid : (mid < 128 ? 40 : 167);
      dms_pack_msg(msg, src, m, data + pos, (uint32_t)len, 100);
      g_network_module.network_send(fd, msg, DMS_MSG_LEN((uint32_t)len), 100, 0, src);
    }
    pos += len;
    while (dms_receive(h) != DMS_ERR_NORECV) {
    }
    check_neighbors(h);
  }
  dms_destroy_handler(h);
  for (int i = 1; i < 4; i++) g_network_module.network_release(peers[i]);
  nlfab::uninstall();
  return 0;
}
