// What a power cycle dropped, as the simulator tells it over its control channel while a
// client on the terminal sees the controller it left.
#include <gtest/gtest.h>

#include <string>

#include "pty_client.h"
#include "sim_process.h"

namespace movra::sim::test {
namespace {

using movra::test::SimProcess;

TEST(PowerReport, PowerOnAndStatusNameTheWarningsThePowerCycleDropped) {
    SimProcess sim({"--warnings", "WR,WV,WT"});
    PtyClient client(sim.PtyPath());
    ASSERT_EQ(client.Ask("/1 0 warnings\n"), "@01 0 OK IDLE WR 03 WR WV WT\r\n");
    EXPECT_NE(sim.ControlOk("status").find(" power=on power-on-dropped=none "), std::string::npos)
        << "no power cycle yet";

    sim.ControlOk("power off");
    EXPECT_EQ(sim.Control("power on"),
              "ok warnings after power-on: WR (dropped by the power cycle: WV WT)");
    const std::string status = sim.ControlOk("status");
    EXPECT_TRUE(status.ends_with(" power=on power-on-dropped=WV,WT unsent=0")) << status;
    EXPECT_EQ(client.Ask("/1 0 warnings\n"), "@01 0 OK IDLE WR 01 WR\r\n");

    // A cycle of a controller with only WR pending drops nothing, and says so.
    sim.ControlOk("power off");
    EXPECT_EQ(sim.Control("power off"), "ok already off");
    EXPECT_EQ(sim.Control("power on"),
              "ok warnings after power-on: WR (dropped by the power cycle: none)");
    EXPECT_EQ(sim.Control("power on"), "ok already on; nothing changed");
    EXPECT_NE(sim.ControlOk("status").find(" power-on-dropped=none "), std::string::npos);
}

}  // namespace
}  // namespace movra::sim::test
