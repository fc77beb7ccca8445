"""The Stage and its axes against movra-sim: the catalogue, readings, moves, closing."""

from __future__ import annotations

import math
import re

import pytest

import movra
from conftest import sent


def test_components_are_the_catalogues(movra_sim):
    with movra_sim.open() as stage:
        assert stage.components == (
            movra.Component(0, "Movra Stage X", 2),
            movra.Component(1, "Movra Stage Y", 3),
        )


def test_axes_read_their_own_controller_axis(movra_sim):
    movra_sim.write_settings(axis_x=1, axis_y=2)
    movra_sim.set_limits("x", -500, 40000)
    movra_sim.set_limits("y", 10, 20)
    with movra_sim.open() as stage:  # homes the stage: both axes at their minimum
        movra_sim.set_position("x", 1234)
        movra_sim.set_position("y", 15)
        assert (stage.x.limits, stage.x.position) == ((-500, 40000), 1234)
        assert (stage.y.limits, stage.y.position) == ((10, 20), 15)
    assert sent(movra_sim, "1 get pos") == ["/1 1 get pos"]
    assert sent(movra_sim, "2 get pos") == ["/1 2 get pos"]


@pytest.mark.parametrize(
    "target, sent_target",
    [
        (25000, 25000),
        (50000, 50000),          # a limit is sent as it is
        (60000, 50000),          # beyond the maximum: the maximum
        (-5000, -1000),          # below the minimum: the minimum
        (100.7, 100),            # cut to a whole number ...
        (-0.5, 0),               # ... toward zero
        (True + 0, 1),           # an int, even one made from a bool
    ],
)
def test_move_to_returns_the_clamped_target_it_sent(movra_sim, target, sent_target):
    movra_sim.set_limits("x", -1000, 50000)
    movra_sim.set_speed(1e9)
    with movra_sim.open() as stage:
        assert stage.x.move_to(target) == sent_target
        assert stage.x.wait() == sent_target
    assert sent(movra_sim, f"move abs {sent_target}") == [f"/1 2 move abs {sent_target}"]


def test_a_target_that_is_no_number_is_not_sent(movra_sim):
    with movra_sim.open() as stage:
        with pytest.raises(ValueError, match="X: the target must be a number"):
            stage.x.move_to(math.nan)
    assert not [line for line in movra_sim.received() if "move" in line]


@pytest.mark.parametrize(
    "target, error, message",
    [
        ("100", TypeError, "X: the target must be a number (int or float), not str '100'"),
        (True, TypeError, "X: the target must be a number (int or float), not bool True"),
        (None, TypeError, "X: the target must be a number (int or float), not NoneType None"),
        (b"1", TypeError, "X: the target must be a number (int or float), not bytes b'1'"),
        (math.inf, ValueError, "X: the target must be finite, not inf"),
        (-math.inf, ValueError, "X: the target must be finite, not -inf"),
        (-math.nan, ValueError, "X: the target must be a number, not NaN"),
    ],
    ids=["text", "bool", "None", "bytes", "infinity", "minus infinity", "negative NaN"],
)
def test_a_target_is_checked_before_anything_is_sent(movra_sim, target, error, message):
    with movra_sim.open() as stage:
        with pytest.raises(error) as failure:
            stage.x.move_to(target)
        assert str(failure.value) == message
    assert not [line for line in movra_sim.received() if "move" in line]


@pytest.mark.parametrize(
    "start, delta, sent_target",
    [
        (2000, 500, 2500),
        (2000, -500, 1500),
        (2000, 0, 2000),
        (2000, 60000, 50000),    # past the maximum: the maximum, as move_to clamps
        (2000, -9000, -1000),    # below the minimum: the minimum
        (2000, 10.9, 2010),      # cut toward zero, as move_to does
    ],
)
def test_move_by_moves_from_where_the_axis_stands(movra_sim, start, delta, sent_target):
    movra_sim.set_limits("x", -1000, 50000)
    movra_sim.set_speed(1e9)
    with movra_sim.open() as stage:
        movra_sim.set_position("x", start)
        assert stage.x.move_by(delta) == sent_target
        assert stage.x.wait() == sent_target
    assert sent(movra_sim, f"move abs {sent_target}") == [f"/1 2 move abs {sent_target}"]


@pytest.mark.parametrize(
    "delta, error, message",
    [
        ("100", TypeError, "X: the distance must be a number, not str '100'"),
        (True, TypeError, "X: the distance must be a number, not bool True"),
        (None, TypeError, "X: the distance must be a number, not NoneType None"),
        (math.nan, ValueError, "X: the distance must be a finite number, not nan"),
        (math.inf, ValueError, "X: the distance must be a finite number, not inf"),
        (-math.inf, ValueError, "X: the distance must be a finite number, not -inf"),
    ],
)
def test_a_distance_that_is_no_finite_number_is_refused_before_the_line(
        movra_sim, delta, error, message):
    with movra_sim.open() as stage:
        with pytest.raises(error, match=re.escape(message)):
            stage.x.move_by(delta)
    assert not [line for line in movra_sim.received() if " move " in line or "get pos" in line]


@pytest.mark.parametrize(
    "targets, sent_moves, stands",
    [
        ({"x": 3000, "y": 4000}, ["/1 2 move abs 3000", "/1 1 move abs 4000"], (3000, 4000)),
        ({"x": 99999}, ["/1 2 move abs 20000"], (20000, 700)),  # y stays put
        ({"y": -5}, ["/1 1 move abs 0"], (600, 0)),             # x stays put
    ],
)
def test_stage_move_to_moves_both_axes_then_waits_for_both(movra_sim, targets, sent_moves,
                                                           stands):
    movra_sim.set_limits("both", 0, 20000)
    movra_sim.set_speed(20000)  # a few reads of each axis while it moves
    with movra_sim.open() as stage:
        movra_sim.set_position("x", 600)
        movra_sim.set_position("y", 700)
        assert stage.move_to(**targets) == stands
        assert (stage.x.position, stage.y.position) == stands
    lines = [line.removesuffix("\r") for line in movra_sim.received()]
    moves = [line for line in lines if " move abs " in line]
    assert moves == sent_moves
    # Both moves went out before the first read of the wait.
    first_read = next(at for at, line in enumerate(lines) if line.endswith("get pos")
                      and at > lines.index(moves[0]))
    assert all(lines.index(move) < first_read for move in moves)


def test_stage_move_to_sends_nothing_unless_both_targets_are_numbers(movra_sim):
    with movra_sim.open() as stage:
        with pytest.raises(TypeError, match="needs a target"):
            stage.move_to()
        with pytest.raises(TypeError, match="Y: the target must be a number"):
            stage.move_to(x=100, y="200")
        with pytest.raises(ValueError, match="X: the target must be finite"):
            stage.move_to(x=math.inf, y=200)
    assert not [line for line in movra_sim.received() if "move" in line]


def test_stage_move_to_gives_up_after_its_time_out_for_both_axes(movra_sim):
    movra_sim.set_speed(1000)  # 20 s for each move
    with movra_sim.open() as stage:
        with pytest.raises(movra.StillMoving):
            stage.move_to(x=20000, y=20000, timeout=0.3)


def test_closing_releases_the_port(movra_sim):
    with movra_sim.open() as stage:
        pass
    assert stage.closed
    with pytest.raises(movra.NotConnected, match="The stage is closed"):
        stage.x.position
    stage.close()  # again: nothing happens
    with movra.Stage() as second:  # the port is free again
        assert second.x.position == 0
    assert repr(second).startswith("<movra.Stage closed, module ")


def test_a_second_stage_while_the_first_holds_the_port_is_not_connected(movra_sim):
    with movra_sim.open() as first:
        with pytest.raises(movra.NotConnected) as failure:
            movra.Stage()
        assert failure.value.notices[0].text.startswith(
            f"Failed to connect to the Movra stage on {movra_sim.port}.")
        assert first.x.position == 0  # the first one still works
