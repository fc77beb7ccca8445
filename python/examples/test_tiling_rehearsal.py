"""Rehearsing a tiling acquisition before the stage is plugged in: the controller goes quiet
for a moment halfway through, as it does when a cable works loose."""

import time

import movra

OPEN_ATTEMPTS = 3
SETTLE_TIMEOUT = 10.0  # seconds


def open_stage() -> movra.Stage:
    """Opens the stage, trying again for a while when the controller does not answer."""
    for attempt in range(1, OPEN_ATTEMPTS + 1):
        try:
            return movra.Stage()
        except movra.NotConnected as error:
            print(f"open, attempt {attempt}: {error.notices[0].caption}")
            if attempt == OPEN_ATTEMPTS:
                raise
            time.sleep(1)


def acquire_tiles(columns, rows, step, snap):
    """Visits every tile, row by row, and takes a picture once both axes have settled.
    A tile whose move fails is tried again on a freshly opened stage."""
    stage = open_stage()
    try:
        for row in range(rows):
            for column in range(columns):
                while True:
                    try:
                        x = stage.x.move_to(column * step)
                        y = stage.y.move_to(row * step)
                        stage.x.wait(SETTLE_TIMEOUT)
                        stage.y.wait(SETTLE_TIMEOUT)
                        break
                    except movra.CommunicationError as error:
                        print(f"tile ({column}, {row}): {error.trace[-1]}; opening again")
                        stage.close()
                        stage = open_stage()
                snap(x, y)
    finally:
        stage.close()


def test_tiling_survives_a_controller_that_goes_quiet(movra_sim):
    movra_sim.set_limits("x", 0, 20000)
    movra_sim.set_limits("y", 0, 20000)
    movra_sim.fault("silent", skip=60, count=2)  # two commands unanswered, halfway or so

    pictures = []
    acquire_tiles(columns=3, rows=3, step=10000, snap=lambda x, y: pictures.append((x, y)))

    assert pictures == [(x, y) for y in (0, 10000, 20000) for x in (0, 10000, 20000)]
    assert "faults=none" in movra_sim.status()  # the fault did happen, and is over
