import multiprocessing

import sqlalchemy

from quorvel.dataAcquisition import models


def _count_in_child(_):
    # Reads through the shared session, as readers in pool workers do.
    value = models.session.execute(sqlalchemy.text("SELECT COUNT(*) FROM stock_simple_info")).scalar()
    models.session.remove()
    return value


def test_forked_workers_do_not_share_the_parents_connections(market, process_pool):
    # The parent holds a pooled connection with an open transaction when the
    # pool forks; children and parent then read at the same time.
    expected = models.session.execute(sqlalchemy.text("SELECT COUNT(*) FROM stock_simple_info")).scalar()
    ctx = multiprocessing.get_context("fork")
    with process_pool(4, ctx) as pool:
        futures = [pool.submit(_count_in_child, i) for i in range(16)]
        for _ in range(50):
            assert models.session.execute(
                sqlalchemy.text("SELECT COUNT(*) FROM stock_simple_info")).scalar() == expected
        assert [f.result(timeout=120) for f in futures] == [expected] * 16
    models.session.remove()
