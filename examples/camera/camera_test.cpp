// The demo application against a stand-in monitor on the bus fabric: what
// it sends at start, its heartbeat answers, its own ids and the fault
// switch.
#include "camera.h"

#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bus_fixture.h"

namespace {

using namespace camera;

// Tags for record_cb: each handler stores its own in Call::cb, so calls that land in one common
// list can be told apart.
enum { CB_CONTROL = 1, CB_STREAM, CB_MODULE, CB_REGISTER, CB_LOG, CB_REPLY };

// -1 means that exit_fn was not called. Unlike exit, record_exit returns, so a test can look at
// the application after FAULT_EXIT.
int g_exit_status = -1;
void record_exit(int status) { g_exit_status = status; }

// A payload of another size fails the test but does not stop it: the bytes that fit are copied and
// the rest of the value stays zero.
template <typename T>
T as(const Call &c)
{
	T v;
	EXPECT_EQ(sizeof(T), c.payload.size());
	memset(&v, 0, sizeof(v));
	memcpy(&v, c.payload.data(), std::min(sizeof(T), c.payload.size()));
	return v;
}

// strnlen bounds the read at 64 bytes, in case a name arrives without its NUL.
std::string control_name(const Call &c)
{
	control_msg m = as<control_msg>(c);
	return std::string(m.name, strnlen(m.name, sizeof(m.name)));
}

// Three endpoints share one bus: mon_ records what the monitor would get, cam_ runs the
// application, and peer_ sends requests and records status replies. Nothing arrives by itself; a
// test pumps an endpoint to run its handlers.
class Camera : public BusTest {
protected:
	void SetUp() override
	{
		BusTest::SetUp();
		g_exit_status = -1;
		mon_ = create(MONITOR_UID);
		cam_ = create(CAMERA_UID);
		peer_ = create(7000);
		ASSERT_TRUE(mon_ && cam_ && peer_);
		dms_attach_event(mon_, MID_CONTROL, record_cb<CB_CONTROL>);
		dms_attach_event(mon_, MID_STREAM_STATE, record_cb<CB_STREAM>);
		dms_attach_event(mon_, MID_MODULE_STATUS, record_cb<CB_MODULE>);
		dms_attach_event(mon_, MID_RECOVERY_REGISTER,
				 record_cb<CB_REGISTER>);
		dms_attach_event(mon_, MSG_MID_LOG, record_cb<CB_LOG>);
		dms_attach_event(peer_, CAMERA_MID_STATUS_REPLY,
				 record_cb<CB_REPLY>);
		// As in main, the handler given to start is also the process-wide one.
		g_msg_box_handler = cam_;
		pump_all(); // main lets the notices settle likewise
		// Neither device path exists, so each motor request fails with ENOENT and no hardware is
		// needed.
		config cfg{"/nonexistent/x-motor", "/nonexistent/y-motor",
			   record_exit};
		ASSERT_EQ(0, start(cam_, cfg));
		pump_all();
		// Takes the start messages out of the common list, so that a later deliver returns only
		// what the test itself caused.
		started_ = take_calls();
	}
	void TearDown() override
	{
		g_msg_box_handler = nullptr;
		// The application's state outlives the fixture. Without this, counts such as alive_sent
		// would carry over into the next test.
		camera::reset();
		BusTest::TearDown();
	}
	// Delivers what peer_ sent to the camera, and the camera's answers.
	std::vector<Call> deliver()
	{
		// The order matters: the camera first handles the requests and queues its answers, which
		// the monitor and the peer then receive. An endpoint created within a test must be pumped
		// separately.
		pump(cam_);
		pump(mon_);
		pump(peer_);
		return take_calls();
	}
	std::vector<Call> only(const std::vector<Call> &v, int cb)
	{
		std::vector<Call> out;
		for (const Call &c : v)
			if (c.cb == cb)
				out.push_back(c);
		return out;
	}
	void send_fault(int32_t mode)
	{
		ASSERT_EQ(0, dms_send(peer_, CAMERA_MID_FAULT, &mode,
				      sizeof(mode)));
	}
	dms_handler *mon_ = nullptr, *cam_ = nullptr, *peer_ = nullptr;
	std::vector<Call> started_;
};

TEST_F(Camera, StartAnnouncesRegistersReportsAndLogs)
{
	// The last CB_CONTROL is the first QIRO_MAIN_ALIVE: start sends it itself, without waiting for
	// a timer tick.
	std::vector<int> order;
	for (const Call &c : started_)
		order.push_back(c.cb);
	EXPECT_EQ((std::vector<int>{CB_CONTROL, CB_REGISTER, CB_CONTROL, CB_LOG,
				    CB_STREAM, CB_CONTROL}),
		  order);
	// Fatal, because started_ is indexed directly below.
	ASSERT_EQ(6u, started_.size());
	const char *names[] = {"QIRO_START", "QIRO_START_DONE",
			       "QIRO_MAIN_ALIVE"};
	std::vector<Call> ctl = only(started_, CB_CONTROL);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(names[i], control_name(ctl[i]));
		EXPECT_EQ(getpid(), as<control_msg>(ctl[i]).pid);
		EXPECT_EQ(CAMERA_UID, (uint32_t)ctl[i].sender);
	}
	register_msg r = as<register_msg>(started_[1]);
	EXPECT_EQ(CAMERA_MODULE_ID, r.id);
	EXPECT_EQ(CAMERA_MODULE_KIND, r.kind);
	EXPECT_NE(0, r.module);
	EXPECT_EQ(0, r.remove);
	EXPECT_EQ(3, as<int32_t>(started_[4]));
	msg_log_record log = as<msg_log_record>(started_[3]);
	// The 15 characters end just before the pid, which differs from run to run.
	EXPECT_EQ(0, strncmp(log.text, "camera up, pid ", 15));
}

TEST_F(Camera, HeartbeatsAreAnsweredAndAliveRepeats)
{
	ASSERT_EQ(0, dms_send(mon_, MID_HEARTBEAT, nullptr, 0));
	std::vector<Call> v = deliver();
	ASSERT_EQ(1u, v.size());
	EXPECT_EQ(CB_MODULE, v[0].cb);
	module_status_msg m = as<module_status_msg>(v[0]);
	EXPECT_EQ(CAMERA_MODULE_ID, m.id);
	EXPECT_EQ(0, m.flag);

	// Each tick reports the streams again: the monitor lets them lapse.
	alive_tick(nullptr);
	v = deliver();
	ASSERT_EQ(2u, v.size());
	EXPECT_EQ(CB_STREAM, v[0].cb);
	EXPECT_EQ(3, as<int32_t>(v[0]));
	EXPECT_EQ("QIRO_MAIN_ALIVE", control_name(v[1]));
	// One sign of life from start and one from the tick above.
	EXPECT_EQ(2, status().alive_sent);
	EXPECT_EQ(1, status().heartbeats_answered);
}

TEST_F(Camera, StatusIsAnsweredToTheAskerOnly)
{
	dms_handler *other = create(7001);
	ASSERT_NE(nullptr, other);
	dms_attach_event(other, CAMERA_MID_STATUS_REPLY, record_cb<CB_REPLY>);
	pump_all();
	take_calls();
	ASSERT_EQ(0, dms_send(peer_, CAMERA_MID_STATUS, nullptr, 0));
	std::vector<Call> v = deliver();
	// deliver does not pump this endpoint. A reply sent to all would still be waiting here and
	// would show up in late.
	pump(other);
	std::vector<Call> late = take_calls();
	EXPECT_TRUE(late.empty()) << "the reply reached a bystander";
	ASSERT_EQ(1u, v.size());
	EXPECT_EQ(CB_REPLY, v[0].cb);
	EXPECT_EQ(peer_, v[0].h);
	status_reply s = as<status_reply>(v[0]);
	EXPECT_EQ(getpid(), s.pid);
	EXPECT_EQ(FAULT_NONE, s.fault);
	EXPECT_EQ(1, s.alive_sent);
}

TEST_F(Camera, AFailedMoveKeepsTheAngleAndReportsTheMissingMotor)
{
	int32_t angle = 90;
	ASSERT_EQ(0, dms_send(peer_, CAMERA_MID_PAN, &angle, sizeof(angle)));
	std::vector<Call> logs = only(deliver(), CB_LOG);
	ASSERT_EQ(1u, logs.size());
	EXPECT_NE(nullptr,
		  strstr(as<msg_log_record>(logs[0]).text, "pan to 90 failed"));
	// The motor did not move: the angle stays what it was.
	EXPECT_EQ(0, status().pan_angle);
	EXPECT_EQ(ENOENT, status().motor_error);

	// A payload of the wrong size moves nothing.
	int64_t wide = 45;
	// Eight bytes are sent where the id takes an int32 of four.
	ASSERT_EQ(0, dms_send(peer_, CAMERA_MID_TILT, &wide, sizeof(wide)));
	deliver();
	EXPECT_EQ(0, status().tilt_angle);
}

TEST_F(Camera, FaultSwitchSilencesTheAliveOrTheModule)
{
	send_fault(7); // unknown: ignored
	deliver();
	EXPECT_EQ(FAULT_NONE, status().fault);

	// Each fault silences one sign of life and keeps the others.
	struct {
		// The counts expected from one tick plus one heartbeat. Under FAULT_HANG the tick leaves
		// out QIRO_MAIN_ALIVE but still reports the streams, and the heartbeat is answered.
		int32_t mode;
		size_t alive, answers, streams;
	} cases[] = {{FAULT_HANG, 0, 1, 1}, {FAULT_MODULE, 1, 0, 1}};
	for (const auto &c : cases) {
		// Clears the previous case's fault, so that each mode is switched on from FAULT_NONE.
		camera::set_fault(FAULT_NONE);
		send_fault(c.mode);
		// Also takes out anything the switch itself sent, so that v counts only the tick and the
		// heartbeat.
		deliver();
		EXPECT_EQ(c.mode, status().fault);
		alive_tick(nullptr);
		ASSERT_EQ(0, dms_send(mon_, MID_HEARTBEAT, nullptr, 0));
		std::vector<Call> v = deliver();
		EXPECT_EQ(c.alive, only(v, CB_CONTROL).size()) << c.mode;
		EXPECT_EQ(c.answers, only(v, CB_MODULE).size()) << c.mode;
		EXPECT_EQ(c.streams, only(v, CB_STREAM).size()) << c.mode;
	}
	EXPECT_EQ(-1, g_exit_status);
}

TEST_F(Camera, ExitFaultByBusEndsTheProcess)
{
	send_fault(FAULT_EXIT);
	deliver();
	EXPECT_EQ(1, g_exit_status);
	// The process lives on here because record_exit returned. After FAULT_EXIT a tick sends no
	// stream report either, unlike under FAULT_HANG.
	alive_tick(nullptr);
	std::vector<Call> v = deliver();
	EXPECT_TRUE(only(v, CB_CONTROL).empty());
	EXPECT_TRUE(only(v, CB_STREAM).empty());
}

TEST_F(Camera, SignalFaultActsAtTheNextTick)
{
	// A signal handler only asks; the next tick switches and sends nothing.
	request_fault(FAULT_HANG);
	// The request is only stored so far; status still shows the old mode.
	EXPECT_EQ(FAULT_NONE, status().fault);
	alive_tick(nullptr);
	EXPECT_EQ(FAULT_HANG, status().fault);
	EXPECT_TRUE(only(deliver(), CB_CONTROL).empty());

	request_fault(FAULT_EXIT); // a fault already on stays as it is
	alive_tick(nullptr);
	EXPECT_EQ(-1, g_exit_status);
}

TEST(CameraGeometry, AnglesBecomeClampedStepPositions)
{
	// Steps are the distance from step0 times max over range, so 175 of 350 degrees gives 1991 of
	// 3982. Direction -1 counts downwards from step0: angle 0 with step0 350 is the far end, 3982.
	// Results outside 0..max are clamped, and a range of 0 gives step 0 instead of a division by
	// zero.
	struct {
		int angle, step0, range, max, dir, steps;
	} cases[] = {
		{0, 0, 350, 3982, 1, 0},       {350, 0, 350, 3982, 1, 3982},
		{175, 0, 350, 3982, 1, 1991},  {350, 350, 350, 3982, -1, 0},
		{0, 350, 350, 3982, -1, 3982}, {-10, 0, 350, 3982, 1, 0},
		{400, 0, 350, 3982, 1, 3982},  {90, 0, 0, 3982, 1, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.steps, angle_to_steps(c.angle, c.step0, c.range,
						  c.max, c.dir))
			<< c.angle << " on " << c.step0 << "/" << c.dir;
}

TEST(CameraGeometry, StepPositionsBecomeTheNearestAngle)
{
	// Step 1023 is 89.92 degrees and rounds to 90. Negative steps are not clamped here: -56 is
	// -4.92 degrees and rounds to -5. With max 0 the answer is step0 itself, 20.
	struct {
		int steps, step0, range, max, dir, angle;
	} cases[] = {
		// 90 degrees is step 1023 (1023.9 cut): back to 90, not 89.
		{1023, 0, 350, 3982, 1, 90},  {3982, 0, 350, 3982, 1, 350},
		{0, 0, 350, 3982, 1, 0},      {0, 350, 350, 3982, -1, 350},
		{3982, 350, 350, 3982, -1, 0}, {-56, 0, 350, 3982, 1, -5},
		{512, 0, 90, 1024, 1, 45},    {7, 20, 0, 0, 1, 20},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.angle, steps_to_angle(c.steps, c.step0, c.range,
						  c.max, c.dir))
			<< c.steps << " on " << c.step0 << "/" << c.dir;
	// Every angle of the range comes back as asked.
	for (int a = 0; a <= 350; a++)
		ASSERT_EQ(a, steps_to_angle(angle_to_steps(a, 0, 350, 3982, 1), 0,
					    350, 3982, 1));
}

TEST(CameraAsk, IdsAndValuesAreCheckedWhole)
{
	// Hexadecimal is accepted: 0xfa1 is 4001. 4004 is refused because it is the reply's id, not a
	// request. In rows with rc -1 the last three fields are not compared.
	const struct {
		std::vector<const char *> args;
		int rc;
		uint32_t mid;
		bool has_value;
		int32_t value;
	} cases[] = {
		{{"4003"}, 0, 4003, false, 0},
		{{"4001", "90"}, 0, 4001, true, 90},
		{{"4002", "-5"}, 0, 4002, true, -5},
		{{"0xfa1", "0x10"}, 0, 4001, true, 16},
		{{"4005", "2"}, 0, 4005, true, 2},
		{{"4001", "abc"}, -1, 0, false, 0},
		{{"4001", "12.5x"}, -1, 0, false, 0},
		{{"4001", ""}, -1, 0, false, 0},
		{{"4001", "99999999999"}, -1, 0, false, 0},
		{{"4001"}, -1, 0, false, 0},
		{{"4003", "1"}, -1, 0, false, 0},
		{{"9999"}, -1, 0, false, 0},
		{{"4004"}, -1, 0, false, 0},
		{{"4003x"}, -1, 0, false, 0},
		{{"4005", "7"}, -1, 0, false, 0},
		{{}, -1, 0, false, 0},
		{{"4001", "1", "2"}, -1, 0, false, 0},
	};
	for (const auto &c : cases) {
		// Left unset on purpose of the check: a successful parse must fill all three fields, even
		// has_value and value for a request without a value.
		ask_request req;
		const char *err = nullptr;
		// For the row without words argc is 0 and data() may be null, so the count has to be
		// checked before argv is read.
		int rc = parse_ask((int)c.args.size(), c.args.data(), &req, &err);
		std::string what = c.args.empty() ? "(none)" : c.args[0];
		if (c.args.size() > 1)
			what += std::string(" ") + c.args[1];
		ASSERT_EQ(c.rc, rc) << what;
		if (rc != 0) {
			EXPECT_NE(nullptr, err) << what;
			continue;
		}
		EXPECT_EQ(c.mid, req.mid) << what;
		EXPECT_EQ(c.has_value, req.has_value) << what;
		EXPECT_EQ(c.value, req.value) << what;
	}
}

} // namespace
