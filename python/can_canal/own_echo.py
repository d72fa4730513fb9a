"""The own-message echo: each frame a bus sent, delivered to that bus's own recv.

A sent frame is stamped when the driver accepted it, and takes its place among the received
frames by that time: after every frame the driver received before, before every frame it
received after, as python-can's virtual and socketcan interfaces deliver them.
"""

import collections
import time
from typing import Deque, Optional

from can import Message


class OwnEcho:
    """The frames sent and not yet delivered back, oldest first."""

    def __init__(self) -> None:
        self._sent: Deque[Message] = collections.deque()

    def __bool__(self) -> bool:
        return bool(self._sent)

    def sent(self, msg: Message, channel: int) -> None:
        """Records a frame the driver accepted for sending."""
        self._sent.append(
            Message(
                timestamp=time.time(),
                arbitration_id=msg.arbitration_id,
                is_extended_id=msg.is_extended_id,
                is_remote_frame=msg.is_remote_frame,
                dlc=msg.dlc,
                data=b"" if msg.is_remote_frame else bytes(msg.data),
                channel=channel,
                is_rx=False,
            )
        )

    def oldest_time(self) -> Optional[float]:
        """When the oldest frame not yet delivered was accepted, or None."""
        sent = self._sent
        return sent[0].timestamp if sent else None

    def take(self) -> Optional[Message]:
        """The oldest frame not yet delivered, or None."""
        try:
            return self._sent.popleft()
        except IndexError:
            return None
